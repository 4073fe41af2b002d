// Calendar dates from Unix milliseconds, by day arithmetic on the proleptic
// Gregorian calendar (no library call depends on the process's time zone).
#include "store/local_date.h"

#include <fmt/format.h>

namespace bm::store {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstSecond = -377705116800;
constexpr int64_t kLastSecond = 253402300799;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to year, month, day (Howard Hinnant's algorithm).
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Local seconds of the time stamp: out-of-range stamps read as the epoch.
// The offset may carry a date just past either end of the range; the
// arithmetic still gives a date (year 10000 or -10000), never a failure.
int64_t local_seconds(int64_t unix_ms, UtcOffset offset) {
  int64_t seconds = floor_div(unix_ms, 1000);
  if (seconds < kFirstSecond || seconds > kLastSecond) seconds = 0;
  return seconds + offset.total_seconds();
}

std::string format_civil(const CivilDate& d) {
  if (d.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -d.year, d.month, d.day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace

std::string format_date_at_offset(int64_t unix_ms, UtcOffset offset) {
  return format_civil(civil_from_days(floor_div(local_seconds(unix_ms, offset), kSecondsPerDay)));
}

std::string format_date_time_at_offset(int64_t unix_ms, UtcOffset offset) {
  int64_t seconds = local_seconds(unix_ms, offset);
  int64_t day = floor_div(seconds, kSecondsPerDay);
  int64_t in_day = seconds - day * kSecondsPerDay;
  return fmt::format("{} {:02}:{:02}", format_civil(civil_from_days(day)), in_day / 3600, in_day % 3600 / 60);
}

std::string format_local_date_time(int64_t unix_ms) {
  return format_date_time_at_offset(unix_ms, local_utc_offset());
}

std::string format_local_date(int64_t unix_ms) {
  return format_date_at_offset(unix_ms, local_utc_offset());
}

}  // namespace bm::store
