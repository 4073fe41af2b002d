// Waits between tries of something that keeps failing: each twice the last,
// up to a cap, and back to the first once a try succeeds. A fault that lasts
// (a full disk) then costs a try now and then, not one every few seconds.
#pragma once

#include <algorithm>
#include <chrono>

namespace bm {

class Backoff {
 public:
  constexpr Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(first), cap_(cap), next_(first) {}

  // The wait before the next try; the one after it is twice as long.
  std::chrono::milliseconds next() {
    const std::chrono::milliseconds now = next_;
    next_ = std::min(next_ * 2, cap_);
    return now;
  }
  // A try succeeded: the next failure waits the first wait again.
  void reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds next_;
};

}  // namespace bm
