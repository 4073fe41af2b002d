// The wall clock the queue, the recoveries and the scheduler read, behind an
// interface so tests can set the time instead of waiting for it.
#pragma once

#include <cstdint>

namespace bm::jobs {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole Unix milliseconds; 0 before 1970.
  virtual int64_t now_ms() const = 0;
};

// The system's wall clock (unix_millis_now).
const Clock& system_clock();

}  // namespace bm::jobs
