#include "store/local_date.h"

#include <gtest/gtest.h>

namespace bm::store {
namespace {

constexpr int64_t kDay = 86400000;
constexpr int64_t kHour = 3600000;
const UtcOffset kUtc{};
const UtcOffset kPlusTwo = utc_offset_from_seconds(7200);
const UtcOffset kMinusTwo = utc_offset_from_seconds(-7200);

TEST(LocalDate, DatesAtOffsets) {
  // 2024-03-09 is day 19791 after the epoch.
  const int64_t march9 = 19791 * kDay;
  struct Case {
    int64_t ms;
    UtcOffset offset;
    const char* date;
  } cases[] = {
      {0, kUtc, "1970-01-01"},
      {-1, kUtc, "1969-12-31"},  // -1 ms lies in second -1
      {-1000, kUtc, "1969-12-31"},
      {march9 + 23 * kHour + 30 * 60000, kUtc, "2024-03-09"},
      {march9 + 23 * kHour + 30 * 60000, kPlusTwo, "2024-03-10"},
      {march9 + 1 * kHour, kMinusTwo, "2024-03-08"},
      {951782400000, kUtc, "2000-02-29"},
      // Year 5 is padded to four digits.
      {-62009366400000, kUtc, "0005-01-01"},
      // The ends of the range, and one second past each, which fall back to
      // the epoch in local time.
      {253402300799000, kUtc, "9999-12-31"},
      {253402300800000, kUtc, "1970-01-01"},
      {253402300800000, kMinusTwo, "1969-12-31"},
      {-377705116800000, kUtc, "-9999-01-01"},
      {-377705116801000, kUtc, "1970-01-01"},
      {INT64_MIN, kUtc, "1970-01-01"},
      {INT64_MAX, kPlusTwo, "1970-01-01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_date_at_offset(c.ms, c.offset), c.date) << c.ms << " at " << c.offset.total_seconds();
}

TEST(LocalDate, OffsetCarryingPastTheRangeStillGivesADate) {
  EXPECT_EQ(format_date_at_offset(253402300799000, kPlusTwo), "10000-01-01");
  EXPECT_EQ(format_date_at_offset(-377705116800000, kMinusTwo), "-10000-12-31");
}

TEST(LocalDate, UsesTheOffsetFixedAtLaunch) {
  capture_local_utc_offset();
  const int64_t ms = 1700000000000;
  EXPECT_EQ(format_local_date(ms), format_date_at_offset(ms, local_utc_offset()));
}

}  // namespace
}  // namespace bm::store
