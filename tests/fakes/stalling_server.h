// A loopback server whose every reply stalls: it sends the head and the first
// few bytes of a longer body, then holds the connection until the test ends
// (or release() is called). What a hung speech server or a dead link looks
// like to a client; it never answers with a time limit of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/fakes/loopback_server.h"

namespace bm::fakes {

class StallingServer {
 public:
  explicit StallingServer(std::string first_bytes = "{\"tex")
      : first_(std::move(first_bytes)), server_([this](httplib::Server& s) {
          auto handler = [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content_provider(first_.size() + 1000, "application/json",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                       if (offset == 0) return sink.write(first_.data(), first_.size());
                                       std::unique_lock lock(mu_);
                                       cv_.wait(lock, [this] { return released_; });
                                       return false;  // the connection closes without the rest
                                     });
          };
          s.Get(".*", handler);
          s.Post(".*", handler);
        }) {}
  ~StallingServer() { release(); }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int requests() const { return requests_.load(); }
  std::string origin() const { return server_.origin(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }

 private:
  std::string first_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> requests_{0};
  LoopbackServer server_;  // last: its handlers use the members above
};

}  // namespace bm::fakes
