// Wall-clock time as the archive stores it, and the local UTC offset captured
// once at launch that every local date and time uses.
#pragma once

#include <cstdint>

namespace bm {

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
int64_t unix_millis_now();

struct UtcOffset {
  int hours = 0;    // each part keeps the sign of the whole
  int minutes = 0;
  int seconds = 0;
  int total_seconds() const { return hours * 3600 + minutes * 60 + seconds; }
  bool operator==(const UtcOffset&) const = default;
};

// Splits an offset in seconds; anything outside +-93,599 seconds reads as UTC.
UtcOffset utc_offset_from_seconds(long seconds);

// Computes the offset in force now and stores it; called first thing at start-up.
void capture_local_utc_offset();
// The stored offset; a reader that finds none computes and stores it itself.
UtcOffset local_utc_offset();

}  // namespace bm
