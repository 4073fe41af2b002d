// Meter arithmetic: done outside the lock, merged under it.
#include "helper/audio_meter.h"

#include <cmath>
#include <cstdlib>

namespace bm::helper {

void Meter::add(std::span<const int16_t> samples) {
  if (samples.empty()) return;
  double sum = 0;
  double peak = 0;
  bool clipped = false;
  for (int16_t s : samples) {
    // In 32 bits so that -32768 reads as exactly full scale.
    double a = double(std::abs(int32_t(s))) / 32768.0;
    sum += a * a;
    if (a > peak) peak = a;
    if (s == 32767 || s == -32768) clipped = true;
  }
  std::lock_guard lock(mutex_);
  sum_squares_ += sum;
  count_ += int64_t(samples.size());
  if (peak > peak_) peak_ = peak;
  clipped_ = clipped_ || clipped;
}

MeterReading Meter::take() {
  int64_t count;
  double sum, peak;
  bool clipped;
  {
    std::lock_guard lock(mutex_);
    count = count_;
    sum = sum_squares_;
    peak = peak_;
    clipped = clipped_;
    count_ = 0;
    sum_squares_ = 0;
    peak_ = 0;
    clipped_ = false;
  }
  if (count < 1) return {};
  return {std::sqrt(sum / double(count)), peak, clipped};
}

}  // namespace bm::helper
