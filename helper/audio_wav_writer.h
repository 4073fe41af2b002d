// The WAV file of a recording: a canonical 44-byte header kept current in place
// while 16-bit samples are appended, and finished with exact sizes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "helper/audio_line_out.h"
#include "core/app_error.h"
#include "helper/output_file.h"

namespace bm::helper {

struct WavWriterOptions {
  // When the file takes the target's name. A recording stands there from its
  // first byte, so the caller finds and repairs it even after a crash; a
  // rendered file appears only once it is complete, and a failure leaves
  // nothing behind.
  enum class Publish { at_create, at_finish };
  Publish publish = Publish::at_create;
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

  // Makes a new file with mode 0600 beside `path` (see OutputFile) and writes
  // the empty header; a file already at `path` is replaced, anything else
  // there (a device, a link, a pipe, a folder) is refused.
  static Result<std::unique_ptr<WavWriter>> create(const std::string& path, uint32_t sample_rate,
                                                   uint16_t channels, Options options = {});
  // The same in a file the caller made (for its own error texts); the
  // failures are the header's write and the publication.
  static Result<std::unique_ptr<WavWriter>> create(OutputFile file, uint32_t sample_rate,
                                                   uint16_t channels, Options options = {});

  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Adds samples at the end; ignored after finish or once the limit is
  // reached. A failed write drops its partial bytes, leaves frames() as it
  // was, warns (when there is an out) and returns the error.
  Status append(std::span<const int16_t> samples);
  // Rewrites the header from the frames written so far.
  void flush_header();
  // Final header, sync to disk, close. Runs once. Published at creation, its
  // errors are only returned (the file stays); published at finish, any error
  // removes the file.
  Status finish();

  int64_t frames() const;
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }
  const std::string& path() const { return path_; }

 private:
  WavWriter(OutputFile file, std::string path, uint32_t sample_rate, uint16_t channels,
            Options options);
  int write_header_locked();

  std::optional<OutputFile> file_;  // none once finished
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
