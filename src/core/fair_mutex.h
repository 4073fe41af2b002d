// A mutex whose waiters cannot be kept out for long. std::mutex is not fair:
// a thread that releases it and takes it again at once (a sweep, an import
// writing in short pieces) can keep a waiting command out for hundreds of
// milliseconds, far longer than any one hold. Here waiters queue by ticket and
// take it in turn; a thread that finds it free may still take it ahead of
// them (which keeps bursts of short holds from paying a thread switch each)
// only while the longest waiter has waited less than the barging window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace bm {

class FairMutex {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kBargeWindow{2000};

  explicit FairMutex(Clock::duration barge_window = kBargeWindow) : barge_window_(barge_window) {}

  void lock() {
    std::unique_lock guard(mu_);
    if (!held_ && (waiting_since_.empty() || Clock::now() - waiting_since_.front() < barge_window_)) {
      held_ = true;
      return;
    }
    const uint64_t ticket = next_++;
    waiting_since_.push_back(Clock::now());
    cv_.wait(guard, [&] { return !held_ && serving_ == ticket; });
    ++serving_;
    waiting_since_.pop_front();
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
      if (waiting_since_.empty()) return;
    }
    cv_.notify_all();
  }
  // Threads waiting for their turn (not the holder).
  size_t waiting() const {
    std::lock_guard guard(mu_);
    return waiting_since_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const Clock::duration barge_window_;
  bool held_ = false;
  uint64_t next_ = 0;     // the ticket the next waiter draws
  uint64_t serving_ = 0;  // the ticket whose turn it is
  std::deque<Clock::time_point> waiting_since_;  // per waiter, in ticket order
};

}  // namespace bm
