// Unix milliseconds and the once-set local UTC offset.
#include "core/clock.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <optional>

namespace bm {

// Reads the system clock afresh on each call but works out the UTC offset a single time, so a
// later daylight-saving change goes unnoticed until restart.
int64_t unix_millis_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : ms;
}

UtcOffset utc_offset_from_seconds(long seconds) {
  if (seconds > INT_MAX || seconds < INT_MIN || seconds < -93599 || seconds > 93599) return {};
  int s = static_cast<int>(seconds);
  // Division and remainder truncate toward zero, so the parts share one sign: -12600 gives -3
  // hours, -30 minutes and 0 seconds.
  return UtcOffset{s / 3600, (s % 3600) / 60, s % 60};
}

namespace {

UtcOffset compute_offset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return {};
  return utc_offset_from_seconds(local.tm_gmtoff);
}

std::once_flag g_offset_once;
UtcOffset g_offset;

}  // namespace

void capture_local_utc_offset() {
  std::call_once(g_offset_once, [] { g_offset = compute_offset(); });
}

UtcOffset local_utc_offset() {
  // call_once returns only after g_offset is written, so concurrent first readers wait for the
  // finished value.
  capture_local_utc_offset();
  return g_offset;
}

}  // namespace bm
