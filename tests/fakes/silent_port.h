// A loopback port that takes every connection and never says a word: a
// tablet whose SSH service stopped while its port still answers, as after a
// crash of the service. Connections are accepted on a thread of its own and
// held open until it is dropped.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/fakes/loopback_listener.h"

namespace bm::testing {

class SilentPort {
 public:
  SilentPort() {
    thread_ = std::thread([this] { run(); });
  }
  ~SilentPort() {
    stop_ = true;
    thread_.join();
    for (int fd : taken_) ::close(fd);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Connections taken so far (a probe's among them).
  size_t taken() const {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  // Waits until `n` connections were taken, at most `limit`.
  bool wait_taken(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (taken() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void run() {
    listener_.accept_until(stop_, [this](int fd) {
      std::lock_guard lock(mu_);
      taken_.push_back(fd);
    });
  }

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> taken_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace bm::testing
