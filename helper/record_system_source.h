// The system-audio half of a recording: a record stream on the monitor of the
// default sink, i.e. everything the machine plays. Unlike a per-application
// capture it cannot leave out the helper's own sound; the helper plays nothing
// while it records, so nothing of its own reaches the file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "helper/audio_converter.h"
#include "core/app_error.h"
#include "helper/pulse_capture.h"
#include "helper/record_mic_source.h"

namespace bm::helper {

inline constexpr std::string_view kScreenRecordingText =
    "Screen Recording is off, so system audio cannot be captured. Open System Settings → "
    "Privacy & Security → Screen & System Audio Recording, switch Brindlemoor on, then quit "
    "and reopen Brindlemoor.";

// The monitor source of the default sink, when there is one.
std::optional<std::string> default_sink_monitor(PulseConnection& connection);

class SystemAudioSource {
 public:
  SystemAudioSource(PulseConnection& connection, ToTarget& converter, SampleSink sink,
                    WarningSink warn);
  ~SystemAudioSource();

  // Fails with the Screen Recording text when the default sink has no monitor
  // or its stream does not start within `timeout`.
  Status start(std::chrono::milliseconds timeout);
  void stop();

 private:
  PulseConnection& connection_;
  ToTarget& converter_;
  SampleSink sink_;
  WarningSink warn_;
  std::mutex mutex_;
  std::unique_ptr<PulseCapture> capture_;
};

}  // namespace bm::helper
