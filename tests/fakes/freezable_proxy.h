// A loopback TCP forwarder in front of the tablet stand-in that can go
// silent: after freeze(), or once a set number of bytes came back from the
// server, nothing passes either way and nothing is closed, as with a tablet
// that stopped answering mid-transfer (cable pulled, tablet asleep).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/fakes/loopback_listener.h"

namespace bm::testing {

class FreezableProxy {
 public:
  // Forwards every connection made to port() to 127.0.0.1:target; freezes
  // once `freeze_after` bytes came back from the target (default: never).
  explicit FreezableProxy(uint16_t target, uint64_t freeze_after = std::numeric_limits<uint64_t>::max())
      : target_(target), freeze_after_(freeze_after) {
    thread_ = std::thread([this] { run(); });
  }
  ~FreezableProxy() {
    stop_ = true;
    thread_.join();
    for (auto& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
  }
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;

  uint16_t port() const { return listener_.port(); }
  void freeze() { frozen_ = true; }
  bool frozen() const { return frozen_; }
  // Bytes passed back from the target so far.
  uint64_t forwarded_back() const { return back_; }
  // Runs `action` on the proxy's thread once `bytes` in all have come back
  // from the target: an event in the middle of a transfer, at a known place.
  void when_back(uint64_t bytes, std::function<void()> action) {
    std::lock_guard lock(mu_);
    when_back_at_ = bytes;
    when_back_ = std::move(action);
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  void run() {
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // A side that reached its end is no longer read (negative fds are skipped).
      std::vector<pollfd> p{{listener_.fd(), POLLIN, 0}};
      for (auto& pair : pairs_) {
        p.push_back({pair.client_done ? -1 : pair.client, POLLIN, 0});
        p.push_back({pair.server_done ? -1 : pair.server, POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_);
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.push_back({client, server});
        } else {
          if (client >= 0) ::close(client);
          ::close(server);
        }
        continue;  // the pair list changed under the poll set
      }
      for (size_t i = 1; i < p.size() && !frozen_; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& pair = pairs_[(i - 1) / 2];
        bool from_server = (i - 1) % 2 == 1;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {  // one side closed: pass the end on (the probe's connections)
          (from_server ? pair.server_done : pair.client_done) = true;
          ::shutdown(from_server ? pair.client : pair.server, SHUT_WR);
          continue;
        }
        size_t pass = static_cast<size_t>(n);
        if (from_server && back_ + pass >= freeze_after_) {
          pass = static_cast<size_t>(freeze_after_ - back_);
          frozen_ = true;
        }
        if (from_server) back_ += pass;
        write_all(from_server ? pair.client : pair.server, buf, pass);
        if (from_server) {
          std::function<void()> action;
          {
            std::lock_guard lock(mu_);
            if (when_back_ && back_ >= when_back_at_) action = std::exchange(when_back_, nullptr);
          }
          if (action) action();
        }
      }
    }
  }
  static void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  LoopbackListener listener_;
  uint16_t target_;
  uint64_t freeze_after_;
  std::atomic<uint64_t> back_{0};
  std::mutex mu_;
  uint64_t when_back_at_ = 0;             // guarded by mu_
  std::function<void()> when_back_;       // guarded by mu_; run once
  struct Pair {
    int client;
    int server;
    bool client_done = false;
    bool server_done = false;
  };
  std::vector<Pair> pairs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::thread thread_;
};

}  // namespace bm::testing
