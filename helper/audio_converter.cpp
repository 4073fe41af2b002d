// ToTarget on libswresample: sample type, channel down-mix and rate in one pass.
#include "helper/audio_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

namespace bm::helper {
namespace {

// All of these are interleaved formats, which is why convert passes a single plane pointer. A
// planar format would need one pointer per channel.
AVSampleFormat av_format(SampleType t) {
  switch (t) {
    case SampleType::u8:
      return AV_SAMPLE_FMT_U8;
    case SampleType::s16:
      return AV_SAMPLE_FMT_S16;
    case SampleType::s32:
      return AV_SAMPLE_FMT_S32;
    case SampleType::f32:
      return AV_SAMPLE_FMT_FLT;
  }
  return AV_SAMPLE_FMT_NONE;
}

// Returns an initialised context that the caller must release with swr_free, or null if the format
// is unusable or the library refuses it.
SwrContext* build(const PcmFormat& in) {
  // Also protects convert, which divides by the rate only after finding a non-null converter.
  if (in.rate == 0 || in.channels == 0) return nullptr;
  AVChannelLayout in_layout, out_layout;
  av_channel_layout_default(&in_layout, in.channels);
  av_channel_layout_default(&out_layout, 1);
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, int(ToTarget::kTargetRate),
                               &in_layout, av_format(in.type), int(in.rate), 0, nullptr);
  // The context holds its own copies of the layouts, so these can be released whether or not the
  // call succeeded.
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (rc < 0 || !swr) {
    swr_free(&swr);
    return nullptr;
  }
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    return nullptr;
  }
  return swr;
}

}  // namespace

// Stereo s16 takes 2 * 2 = 4 bytes per frame; s32 and f32 both use 4 bytes per sample.
size_t PcmFormat::frame_bytes() const {
  size_t per = type == SampleType::u8 ? 1 : type == SampleType::s16 ? 2 : 4;
  return per * channels;
}

ToTarget::ToTarget(RateChange on_rate_change, LineOut* out)
    : on_rate_change_(std::move(on_rate_change)), out_(out) {}

ToTarget::~ToTarget() { swr_free(&converter_); }

int ToTarget::converters_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

std::optional<std::vector<int16_t>> ToTarget::convert(const PcmBuffer& buffer) {
  if (buffer.frames == 0 || buffer.data == nullptr) return std::nullopt;
  std::unique_lock lock(mutex_);
  // A new format replaces the converter and discards the old one's resampling history. The format
  // is stored even if build returned null, so later buffers of that format yield nothing without
  // another attempt.
  if (!source_format_ || *source_format_ != buffer.format) {
    // Runs for a changed rate only, not for the first format or a change of channels or sample
    // type. The callback runs with mutex_ held, so it must not call back into this object, or it
    // would deadlock.
    if (source_format_ && source_format_->rate != buffer.format.rate && on_rate_change_) {
      on_rate_change_(double(source_format_->rate), double(buffer.format.rate));
    }
    swr_free(&converter_);
    converter_ = build(buffer.format);
    source_format_ = buffer.format;
    ++built_;
  }
  if (!converter_) return std::nullopt;

  // One buffer at a time from one source: the lock also keeps the resampler's
  // state consistent if a caller ever converts from two threads.
  size_t capacity = size_t(double(kTargetRate) / double(buffer.format.rate) *
                           double(buffer.frames)) + 1024;
  // Sized for the rate ratio plus 1024 spare samples for rounding and audio held over from earlier
  // buffers: 480 frames at 24 kHz give 960 + 1024 = 1984.
  std::vector<int16_t> out(capacity);
  uint8_t* out_planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
  const uint8_t* in_planes[1] = {static_cast<const uint8_t*>(buffer.data)};
  int produced = swr_convert(converter_, out_planes, int(capacity), in_planes, int(buffer.frames));
  // Released before any warning is printed, so slow output does not hold up another conversion.
  lock.unlock();
  if (produced < 0) {
    if (out_) {
      char text[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(produced, text, sizeof text);
      out_->print(Json{{"type", "record-warning"},
                       {"message", fmt::format("audio conversion failed: {}", text)}});
    }
    return std::nullopt;
  }
  // Not an error: the resampler can keep a short input until more arrives.
  if (produced == 0) return std::nullopt;
  out.resize(size_t(produced));
  return out;
}

}  // namespace bm::helper
