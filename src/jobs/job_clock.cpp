// The system clock behind the Clock interface.
#include "jobs/job_clock.h"

#include "core/clock.h"

namespace bm::jobs {

namespace {
class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override { return unix_millis_now(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace bm::jobs
