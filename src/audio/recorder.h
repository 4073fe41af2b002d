// The built-in recorder: one recording at a time, made by the helper's
// "record start" as a child process. A session thread reads the helper's
// lines into the live RecordingState and hands each change to the page; the
// stop asks with "stop\n", kills after a grace period, and repairs the file.
//
//   Recorder r(helper, recordings_dir);
//   BM_TRY(auto path, r.start_recording({.source = RecordingSource::Microphone, .sink = sink}));
//   ...
//   BM_TRY(StopOutcome done, r.stop_recording());   // then import_recording(done.path, ...)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder_protocol.h"
#include "core/app_error.h"
#include "core/child_process.h"
#include "core/json.h"

namespace bm::audio {

// The live state of one recording; the session thread is its only writer.
struct RecordingState {
  bool running = true;
  int64_t running_since = 0;
  bool paused = false;
  int64_t paused_since = 0;
  uint64_t frames = 0;
  int64_t started_at = 0;
  int64_t running_total = 0;
  int64_t paused_total = 0;
  uint32_t sample_rate = 48000;
  struct Stopped {
    uint64_t elapsed_ms = 0;
    uint64_t bytes = 0;
  };
  std::optional<Stopped> stopped;
  std::vector<std::string> warnings;  // at most kMaxWarnings, oldest first
  std::optional<std::string> error;
  LevelMeter level;
  bool started = false;
  RecordingSource source = RecordingSource::Microphone;

  static constexpr size_t kMaxWarnings = 20;

  // Audio time, from the frame count (never the wall clock).
  uint64_t elapsed_ms() const { return sample_rate == 0 ? 0 : frames * 1000 / sample_rate; }
  // The wall-clock running time is more than 1.5 s ahead of the audio.
  bool dropping(int64_t now) const;
};

// Applies one helper event to the state at wall-clock `now` and answers the
// event the page gets for it (none for permissions and devices lines).
std::optional<RecorderEvent> apply_helper_event(RecordingState& state, const HelperRecordEvent& event, int64_t now);

// Starting with no sound server to record from; the helper's own text for
// the same case, so listing devices and starting say the same.
inline constexpr std::string_view kNoSoundServerText =
    "No sound server answered, so nothing can be recorded. Start PulseAudio or PipeWire, then try again.";

struct StartRequest {
  RecordingSource source = RecordingSource::Microphone;
  std::optional<std::string> device_uid;
  std::optional<std::string> title;
  // "system-clips" makes a clip file; anything else an ordinary recording.
  std::optional<std::string> folder_id;
  RecorderEventSink sink;  // may be empty
};

struct StopOutcome {
  std::filesystem::path path;
  std::string title;
  std::vector<std::string> warnings;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;  // audio data + 44
};

// The waits of the recorder; tests shorten them.
struct RecorderTimings {
  std::chrono::milliseconds start_answer{25'000};
  std::chrono::milliseconds stop_grace{15'000};
  // Past this a helper that was killed is given up on (it cannot outlive
  // its ChildProcess anyway).
  std::chrono::milliseconds reap_after_kill{30'000};
};

class Recorder {
 public:
  Recorder(std::filesystem::path helper, std::filesystem::path recordings, RecorderTimings timings = {},
           std::function<int64_t()> now = nullptr);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  const std::filesystem::path& helper() const { return helper_; }
  const std::filesystem::path& recordings() const { return recordings_; }

  // Checks the permissions, starts the helper and waits for its first
  // answer; answers the new file's path. Holds the session lock throughout.
  Result<std::filesystem::path> start_recording(const StartRequest& request);
  // Stops the recording and repairs its file; the session is dropped either way.
  Result<StopOutcome> stop_recording();
  // The RecorderStatus object (the idle one when nothing records).
  Json status();

 private:
  struct Session;
  std::filesystem::path helper_;
  std::filesystem::path recordings_;
  RecorderTimings timings_;
  std::function<int64_t()> now_;
  std::mutex session_mu_;  // guards session_; taken before any state lock
  std::unique_ptr<Session> session_;
};

// The idle RecorderStatus.
Json idle_recorder_status();

}  // namespace bm::audio
