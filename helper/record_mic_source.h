// The microphone half of a recording: a record stream on the chosen input (or
// the default one, followed as it changes), converted to the recording's
// format. Rebuilds itself when the server moves or drops its stream, retries
// while no input exists, warns once per silent stretch, and adds the
// closed-lid notice to its warnings. Only the start can fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "helper/audio_converter.h"
#include "helper/audio_serial_queue.h"
#include "core/app_error.h"
#include "helper/lid_check.h"
#include "helper/pulse_capture.h"

namespace bm::helper {

using SampleSink = std::function<void(std::span<const int16_t>)>;
// A warning text and, for a gap the file should cover, its length in ms.
using WarningSink = std::function<void(const std::string&, std::optional<int64_t>)>;

inline constexpr std::string_view kNoMicrophoneText =
    "no microphone input is available. Connect a microphone, or check that PulseAudio or "
    "PipeWire offers one as an input (pactl list short sources), then try again.";

// The silence length a rebuild reports: the gap in whole ms when it is 251 ms or more.
std::optional<int64_t> rebuild_silence_ms(int64_t gap_ns);

class MicSource {
 public:
  MicSource(PulseConnection& connection, ToTarget& converter, SampleSink sink, WarningSink warn,
            LidProbeDiagnostic& diagnostic);
  ~MicSource();
  MicSource(const MicSource&) = delete;
  MicSource& operator=(const MicSource&) = delete;

  // Starts on the source named `device_uid` (falling back to the default
  // input with a warning) or on the default input.
  Status start(const std::optional<std::string>& device_uid);
  // Called right after "record-started": sends the warnings held since the
  // start (a device that is not connected, say), and from now on warnings
  // carry the closed-lid notice.
  void activate_warnings();
  // Periodic checks (lid, retry, silence); every level tick.
  void poll();
  // Final: closes the stream; later queued work and warnings do nothing.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Target {
    std::optional<std::string> device;  // none: the default source, followed
    PcmFormat format;
  };
  std::optional<Target> find_target();
  Result<std::unique_ptr<PulseCapture>> open(const Target& target);
  void on_buffer(const PcmBuffer& buffer);
  void reconfigure(std::string reason);
  void rebuild(const std::string& reason);
  void warn(std::string message, std::optional<int64_t> silence_ms = std::nullopt);
  // On the queue: sends one warning unless the source has stopped.
  void emit(const std::string& message, std::optional<int64_t> silence_ms);
  std::optional<bool> blocked();

  PulseConnection& connection_;
  ToTarget& converter_;
  SampleSink sink_;
  WarningSink emit_warning_;
  LidProbeDiagnostic& diagnostic_;

  std::mutex mutex_;  // the flags and times below
  bool running_ = false;
  bool stopped_ = false;
  Clock::time_point last_buffer_at_;
  Clock::time_point last_retry_at_;
  bool announced_silence_ = false;
  std::optional<Clock::time_point> last_lid_check_;
  // Warnings raised before "record-started"; the recorder takes any other
  // first line for a failed start.
  bool activated_ = false;
  std::vector<std::pair<std::string, std::optional<int64_t>>> held_warnings_;

  std::mutex capture_mutex_;  // replacing or closing the stream
  std::unique_ptr<PulseCapture> capture_;
  std::optional<std::string> chosen_device_;  // a --device that was found

  // Only touched on the queue.
  LidWarning lid_warning_;

  // Last, so it is torn down first and no queued task outlives the members.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace bm::helper
