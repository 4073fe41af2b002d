// ToTarget: the converter every capture source runs its buffers through, from
// whatever PCM the sound server delivers to the recorder's 48 kHz mono 16-bit.
// One converter per input format; its resampling history carries across
// buffers so consecutive buffers join without clicks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "helper/audio_line_out.h"

struct SwrContext;

namespace bm::helper {

enum class SampleType { u8, s16, s32, f32 };

struct PcmFormat {
  SampleType type = SampleType::s16;
  uint32_t rate = 0;
  uint16_t channels = 0;
  bool operator==(const PcmFormat&) const = default;
  size_t frame_bytes() const;
};

// Interleaved little-endian samples; `data` holds frames × frame_bytes bytes.
struct PcmBuffer {
  PcmFormat format;
  const void* data = nullptr;
  size_t frames = 0;
};

class ToTarget {
 public:
  static constexpr uint32_t kTargetRate = 48'000;

  // on_rate_change(previous Hz, new Hz) runs when the input rate changes,
  // before the new converter is built; it may run on any thread.
  using RateChange = std::function<void(double, double)>;
  ToTarget(RateChange on_rate_change, LineOut* out);
  ~ToTarget();
  ToTarget(const ToTarget&) = delete;
  ToTarget& operator=(const ToTarget&) = delete;

  // The converted samples, or none when this buffer yields nothing.
  std::optional<std::vector<int16_t>> convert(const PcmBuffer& buffer);

  // How many converters were built so far.
  int converters_built() const;

 private:
  mutable std::mutex mutex_;
  RateChange on_rate_change_;
  LineOut* out_;
  std::optional<PcmFormat> source_format_;
  SwrContext* converter_ = nullptr;
  int built_ = 0;
};

}  // namespace bm::helper
