// A loopback port that answers every connection with fixed bytes, whatever
// they are, then closes it: a server that speaks no HTTP at all ("HTTP/0.9"),
// one that hangs up without a word, or one whose reply breaks off. Each
// connection's request head is read first, so the client has sent it all.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/fakes/loopback_listener.h"

namespace bm::testing {

class RawReplyPort {
 public:
  explicit RawReplyPort(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] { listener_.accept_until(stop_, [this](int fd) { answer(fd); }); });
  }
  ~RawReplyPort() {
    stop_ = true;
    thread_.join();
  }
  RawReplyPort(const RawReplyPort&) = delete;
  RawReplyPort& operator=(const RawReplyPort&) = delete;

  uint16_t port() const { return listener_.port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }

 private:
  void answer(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    for (size_t sent = 0; sent < reply_.size();) {
      ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  std::string reply_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bm::testing
