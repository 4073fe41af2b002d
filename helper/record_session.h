// One recording of "record start": the WAV file, the meter, the capture
// sources and (for both inputs) the mixer, the level and mix timers, the
// recording's JSON lines, pause and resume, and the fixed stop sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_error.h"
#include "helper/audio_meter.h"
#include "helper/audio_mixer.h"
#include "helper/audio_wav_writer.h"

namespace bm::helper {

class LineOut;
class MicSource;
class PulseConnection;
class SystemAudioSource;
class TimerThread;
class ToTarget;

enum class RecordInput { mic, system, both };
std::optional<RecordInput> record_input_from_text(std::string_view text);
std::string_view record_input_text(RecordInput input);

inline constexpr uint32_t kRecordRate = 48'000;
inline constexpr std::string_view kNoSoundServerText =
    "No sound server answered, so nothing can be recorded. Start PulseAudio or PipeWire, then "
    "try again.";

// Frames a mix tick drains for the time since the previous one plus the
// fraction carried over, and the fraction it carries on.
struct MixDue {
  int64_t frames = 0;
  double carry = 0;
};
MixDue mix_frames_due(int64_t elapsed_ns, double carry);

// Audio length in ms of `frames` at 48 kHz, fraction dropped.
inline int64_t elapsed_ms(int64_t frames) { return frames * 1000 / kRecordRate; }

class RecordSession {
 public:
  // Creates the file; its failures are the writer's.
  static Result<std::unique_ptr<RecordSession>> create(const std::string& path, RecordInput input,
                                                       LineOut& out,
                                                       WavWriterOptions writer_options = {});
  ~RecordSession();
  RecordSession(const RecordSession&) = delete;
  RecordSession& operator=(const RecordSession&) = delete;

  // Starts the sources, prints "record-started" and starts the timers. Once.
  Status start(const std::optional<std::string>& device_uid);
  void pause();
  void resume();
  // Any thread, any number of times; only the first does anything.
  void stop();
  // Blocks until the stop sequence has printed "record-stopped".
  void wait_completed();

 private:
  RecordSession(RecordInput input, LineOut& out);
  // A source's converted samples: discarded while paused, mixed or written.
  void samples_in(std::span<const int16_t> samples, Mixer::Lane lane);
  void on_warning(const std::string& message, std::optional<int64_t> silence_ms);
  void on_rate_change(double previous, double next);
  void level_tick();
  void mix_tick();

  std::unique_ptr<WavWriter> writer_;
  Meter meter_;
  RecordInput input_;
  LineOut& out_;

  std::mutex mutex_;  // paused_, finished_, mix timing, completed_
  std::condition_variable completed_cv_;
  bool paused_ = false;
  bool finished_ = false;
  bool completed_ = false;
  std::chrono::steady_clock::time_point mix_last_tick_ = std::chrono::steady_clock::now();
  double mix_carry_ = 0;
  int header_flush_countdown_ = 0;  // only on the timer thread

  std::unique_ptr<Mixer> mixer_;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<ToTarget> mic_converter_;
  std::unique_ptr<ToTarget> system_converter_;
  std::unique_ptr<MicSource> mic_;
  std::unique_ptr<SystemAudioSource> system_;
  std::unique_ptr<TimerThread> timers_;
  // Stops the recording when the file reaches its size limit; the writer
  // reports that on an audio or timer thread, which cannot run the stop itself.
  std::thread limit_stop_;
};

}  // namespace bm::helper
