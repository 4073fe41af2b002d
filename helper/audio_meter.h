// The level accumulator behind the recorder's "level" lines: RMS, peak and
// clipping over the samples added since the previous take.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

namespace bm::helper {

struct MeterReading {
  double rms = 0;
  double peak = 0;
  bool clipped = false;
  bool operator==(const MeterReading&) const = default;
};

class Meter {
 public:
  void add(std::span<const int16_t> samples);
  // The reading since the last take, and a reset; (0, 0, false) with no samples.
  MeterReading take();

 private:
  std::mutex mutex_;
  double sum_squares_ = 0;
  int64_t count_ = 0;
  double peak_ = 0;
  bool clipped_ = false;
};

}  // namespace bm::helper
