// The local calendar date of a time stamp, in the one UTC offset the program
// fixes at start-up (there is no time-zone database: a change of zone or of
// daylight-saving time takes effect at the next launch).
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace bm::store {

// "YYYY-MM-DD" of the Unix milliseconds in the launch offset. A time stamp
// outside the years -9999..9999 gives the date of the epoch.
std::string format_local_date(int64_t unix_ms);
// The same in a given offset.
std::string format_date_at_offset(int64_t unix_ms, UtcOffset offset);
// "YYYY-MM-DD HH:MM" (24-hour clock), with the same range rule.
std::string format_local_date_time(int64_t unix_ms);
std::string format_date_time_at_offset(int64_t unix_ms, UtcOffset offset);

}  // namespace bm::store
