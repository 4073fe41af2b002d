// Opening a seekable stream as an FFmpeg container: the log routing, our own
// 64 KiB I/O callbacks over a std::istream and the hint-as-file-name probe,
// shared by the decoder and the header-only probe of imported files.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

struct AVFormatContext;

namespace bm::audio {

// FFmpeg's text for an error code.
std::string av_error_text(int err);

// Sends FFmpeg's own messages to our log at debug level (once per process).
void route_ffmpeg_log();

// A container whose headers (and any tag block in front of them) have been
// read; nothing of the streams' packets is read yet. The source must outlive it.
class FormatInput {
 public:
  // Fails with Msg "could not read the audio: {reason}". The hint helps the
  // probe but never forces a container: the content decides. An RF64 file
  // whose sizes were never filled in is read to its end.
  static Result<FormatInput> open(std::istream& source, std::optional<std::string_view> hint);

  FormatInput(FormatInput&&) noexcept;
  FormatInput& operator=(FormatInput&&) noexcept;
  ~FormatInput();

  AVFormatContext* get() const;
  AVFormatContext* operator->() const { return get(); }

 private:
  struct State;
  explicit FormatInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace bm::audio
