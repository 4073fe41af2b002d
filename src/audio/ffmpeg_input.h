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

// What the user reads when a file's headers cannot be read as audio.
inline constexpr std::string_view kDamagedOrNotAudioText = "The file is damaged or is not audio.";

// The failure to open or probe a container. Whatever a demuxer makes of
// bytes it cannot read as its format (ends too soon, invalid data, an
// argument or read error of its own) is kDamagedOrNotAudioText; a read of the
// source that failed, or memory, is "could not read the audio: {FFmpeg's
// text}".
AppError unreadable_audio(int err, bool source_failed);

// Sends FFmpeg's own messages to our log at debug level (once per process).
void route_ffmpeg_log();

// A container whose headers (and any tag block in front of them) have been
// read; nothing of the streams' packets is read yet. The source must outlive it.
class FormatInput {
 public:
  // Fails with unreadable_audio's Msg. The hint helps the
  // probe but never forces a container: the content decides. An RF64 file
  // whose sizes were never filled in is read to its end.
  static Result<FormatInput> open(std::istream& source, std::optional<std::string_view> hint);

  FormatInput(FormatInput&&) noexcept;
  FormatInput& operator=(FormatInput&&) noexcept;
  ~FormatInput();

  AVFormatContext* get() const;
  AVFormatContext* operator->() const { return get(); }
  // Whether a read of the source itself failed (not its end).
  bool source_failed() const;

 private:
  struct State;
  explicit FormatInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace bm::audio
