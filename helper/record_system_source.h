// The system-audio half of a recording: a record stream on the monitor of the
// default sink, i.e. everything the machine plays. Unlike a per-application
// capture it cannot leave out the helper's own sound; the helper plays nothing
// while it records, so nothing of its own reaches the file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "helper/audio_converter.h"
#include "helper/audio_serial_queue.h"
#include "core/app_error.h"
#include "helper/pulse_capture.h"
#include "helper/record_mic_source.h"

namespace bm::helper {

inline constexpr std::string_view kScreenRecordingText =
    "System audio cannot be captured: the sound server offers no monitor of the default output. "
    "Choose an output device in the sound settings (PulseAudio or PipeWire), then try again.";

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
  // Every level tick: once the stream has died (the sound server went away),
  // tries to open it again every two seconds, on the source's own thread.
  void poll();
  // Final: closes the stream; a retry still queued does nothing.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  Result<std::unique_ptr<PulseCapture>> open(std::chrono::milliseconds timeout);
  void reopen();

  PulseConnection& connection_;
  ToTarget& converter_;
  SampleSink sink_;
  WarningSink warn_;
  std::mutex mutex_;  // capture_, stopped_; never taken on the sound server's thread
  std::unique_ptr<PulseCapture> capture_;
  bool stopped_ = false;
  // Set on the sound server's thread when the stream dies, cleared by a reopen.
  std::atomic<bool> failed_{false};
  Clock::time_point last_retry_ = Clock::now();  // only on the timer thread
  // Last, so it is torn down first and no queued retry outlives the members.
  std::unique_ptr<SerialQueue> queue_ = std::make_unique<SerialQueue>();
};

}  // namespace bm::helper
