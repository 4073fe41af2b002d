// The WAV file of a recording: a canonical 44-byte header kept current in place
// while 16-bit samples are appended, and finished with exact sizes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "helper/audio_line_out.h"
#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm::helper {

struct WavWriterOptions {
  // Where warnings go (a failed write, the size limit); none: not printed.
  LineOut* out = nullptr;
  // 0: the largest size both header fields can describe. Smaller values exist for tests.
  uint64_t limit_bytes = 0;
  // Called once, without the writer's lock, when the limit is reached.
  std::function<void()> on_limit;
};

class WavWriter {
 public:
  static constexpr size_t kHeaderBytes = 44;

  // Both size fields hold 32 bits; the largest data size whose RIFF size
  // (data + 36) still fits, in whole frames of `channels` 16-bit samples.
  static uint64_t max_data_bytes(uint16_t channels);

  using Options = WavWriterOptions;

  // The 44 header bytes for that much data; sizes are the low bits of the values.
  static std::array<uint8_t, kHeaderBytes> header(uint32_t sample_rate, uint16_t channels,
                                                  uint64_t data_bytes);

  // Creates (or empties) the file with mode 0600 and writes the empty header.
  static Result<std::unique_ptr<WavWriter>> create(const std::string& path, uint32_t sample_rate,
                                                   uint16_t channels, Options options = {});

  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Adds samples at the end; ignored after finish or once the limit is reached.
  void append(std::span<const int16_t> samples);
  // Rewrites the header from the frames written so far.
  void flush_header();
  // Final header, sync to disk, close. Runs once.
  void finish();

  int64_t frames() const;
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }
  const std::string& path() const { return path_; }

 private:
  WavWriter(UniqueFd fd, std::string path, uint32_t sample_rate, uint16_t channels,
            Options options);
  void write_header_locked();

  UniqueFd fd_;
  mutable std::mutex mutex_;
  int64_t frames_ = 0;
  bool closed_ = false;
  bool limit_reached_ = false;
  uint32_t sample_rate_;
  uint16_t channels_;
  std::string path_;
  Options options_;
};

}  // namespace bm::helper
