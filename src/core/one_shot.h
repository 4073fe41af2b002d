// A value sent at most once from whichever thread gets there first, and
// waited for by one other: how a sign-in window's handlers (on the shell's
// event thread) hand their single outcome to the command that opened it.
//
//   auto slot = std::make_shared<OneShot<Outcome>>();
//   request.on_closed = [slot] { slot->send(Outcome::Closed); };
//   ...
//   Outcome outcome = slot->wait();
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <mutex>

namespace bm {

template <typename T>
class OneShot {
 public:
  OneShot() : future_(promise_.get_future()) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // True when this call delivered the value; every later call does nothing.
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (sent_) return false;
    sent_ = true;
    promise_.set_value(std::move(value));
    return true;
  }
  bool sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Blocks until the value is sent; call once.
  T wait() { return future_.get(); }
  // Blocks at most `d`: the value when it was sent by then (once), else none.
  std::optional<T> wait_for(std::chrono::milliseconds d) {
    if (future_.wait_for(d) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  mutable std::mutex mu_;
  bool sent_ = false;
  std::promise<T> promise_;
  std::future<T> future_;
};

}  // namespace bm
