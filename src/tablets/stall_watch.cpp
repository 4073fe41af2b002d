// The stall watch's thread: it wakes every eighth of the limit (more often
// while a cancel flag is given), and judges silence by what the kernel says
// last arrived on the socket, so a transfer that streams is never cut.
#include "tablets/stall_watch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/log.h"

namespace bm::tablets {
namespace {

// How long ago anything arrived on a TCP socket; none when the kernel cannot say.
std::optional<std::chrono::milliseconds> since_last_arrival(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

StallWatch::StallWatch(int fd, std::chrono::milliseconds limit)
    : fd_(fd), limit_(limit), thread_([this] { run(); }) {}

StallWatch::~StallWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StallWatch::run() {
  auto step = std::clamp<std::chrono::milliseconds>(limit_ / 8, std::chrono::milliseconds(50),
                                                    std::chrono::milliseconds(1000));
  std::unique_lock lock(mu_);
  while (!stop_ && !fired_) {
    cv_.wait_for(lock, cancel_ ? std::min(step, kCancelLook) : step, [&] { return stop_; });
    if (stop_ || !busy_since_) continue;
    if (cancel_ && cancel_->load()) {
      cancelled_ = true;
      fired_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      log::get("brindlemoor.tablets")->info("a wait on the reMarkable was cancelled; the connection ends");
      continue;
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *busy_since_);
    auto silent = std::min(waited, since_last_arrival(fd_).value_or(waited));
    if (silent < limit_) continue;
    fired_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    log::get("brindlemoor.tablets")->warn("the reMarkable stopped answering; the connection ends");
  }
}

}  // namespace bm::tablets
