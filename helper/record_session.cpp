// RecordSession: start order, sinks, warning handling, ticks and the stop sequence.
#include "helper/record_session.h"

#include <cmath>

#include <fmt/format.h>

#include "helper/audio_converter.h"
#include "helper/audio_line_out.h"
#include "helper/audio_serial_queue.h"
#include "helper/pulse_connection.h"
#include "helper/record_mic_source.h"
#include "helper/record_system_source.h"

namespace bm::helper {
namespace {

// Runs one recording from the sound server to a WAV file and reports it as JSON lines. With one
// input, samples go straight from the source through samples_in to the meter and the writer; with
// both, they wait in the mixer until mix_tick drains as many frames as the clock says are due. The
// order is create, start, any number of pauses and resumes, then stop, whose end wait_completed
// waits for. mutex_ guards the pause and finish flags and the mix clock, and is released before
// printing or writing samples.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kSystemStartTimeout = std::chrono::seconds(15);
constexpr int kHeaderEveryTicks = 50;

Json started_line(const std::string& path, RecordInput input) {
  return Json{{"type", "record-started"},
              {"path", path},
              {"input", record_input_text(input)},
              {"sampleRate", kRecordRate},
              {"channels", 1},
              {"format", "wav-pcm-s16le"},
              {"bytesPerSecond", kRecordRate * 2}};
}

}  // namespace

// The match is exact, so "Mic" or an empty text gives nothing and the caller can refuse it.
std::optional<RecordInput> record_input_from_text(std::string_view text) {
  if (text == "mic") return RecordInput::mic;
  if (text == "system") return RecordInput::system;
  if (text == "both") return RecordInput::both;
  return std::nullopt;
}

std::string_view record_input_text(RecordInput input) {
  switch (input) {
    case RecordInput::mic:
      return "mic";
    case RecordInput::system:
      return "system";
    case RecordInput::both:
      return "both";
  }
  // Reached only by a value outside the enum.
  return "mic";
}

// Turns elapsed time into whole frames and hands the fraction on to the next call. If the time is
// worth 10.7 frames and the carry is 0.6, x is 11.3: 11 frames are due and 0.3 is carried. Without
// the carry the mix would slowly fall behind the clock.
MixDue mix_frames_due(int64_t elapsed_ns, double carry) {
  double x = double(elapsed_ns) / 1e9 * kRecordRate + carry;
  double whole = std::floor(x);
  return {int64_t(whole), x - whole};
}

Result<std::unique_ptr<RecordSession>> RecordSession::create(const std::string& path,
                                                             RecordInput input, LineOut& out,
                                                             WavWriterOptions writer_options) {
  std::unique_ptr<RecordSession> s(new RecordSession(input, out));
  writer_options.out = &out;
  RecordSession* self = s.get();
  // stop() cancels the timers, stops the sources and finishes the writer, so it gets its own
  // thread instead of running inside the call that hit the limit. The raw pointer holds because
  // the destructor joins that thread before anything else.
  writer_options.on_limit = [self] {
    self->limit_stop_ = std::thread([self] { self->stop(); });
  };
  auto writer = WavWriter::create(path, kRecordRate, 1, std::move(writer_options));
  if (!writer) return fail(writer.error());
  s->writer_ = std::move(*writer);
  return s;
}

RecordSession::RecordSession(RecordInput input, LineOut& out) : input_(input), out_(out) {}

RecordSession::~RecordSession() {
  if (limit_stop_.joinable()) limit_stop_.join();
  // Tear down without the stop sequence: a session that failed to start, or
  // one already stopped, prints nothing more.
  {
    std::lock_guard lock(mutex_);
    paused_ = true;
    finished_ = true;
  }
  // Abandoned before the timers and sources are stopped, so none of them is held up by a question
  // the server does not answer.
  if (connection_) connection_->abandon();
  if (timers_) timers_->cancel();
  if (mic_) mic_->stop();
  if (system_) system_->stop();
}

// The sources start one after the other, microphone first. If system audio then fails, the
// microphone is stopped and the file finished before the error is returned.
Status RecordSession::start(const std::optional<std::string>& device_uid) {
  auto connection = PulseConnection::connect(kConnectTimeout);
  if (!connection) return fail(AppError::msg(std::string(kNoSoundServerText)));
  connection_ = std::move(*connection);
  // Must exist before any source starts: samples_in chooses its path by whether there is a mixer,
  // and buffers can arrive while start is still running.
  if (input_ == RecordInput::both) mixer_ = std::make_unique<Mixer>();
  auto warn = [this](const std::string& m, std::optional<int64_t> ms) { on_warning(m, ms); };

  if (input_ != RecordInput::system) {
    mic_converter_ = std::make_unique<ToTarget>(
        [this](double a, double b) { on_rate_change(a, b); }, &out_);
    mic_ = std::make_unique<MicSource>(
        *connection_, *mic_converter_, [this](std::span<const int16_t> s) { samples_in(s, Mixer::Lane::mic); },
        warn, LidProbeDiagnostic::shared());
    if (auto started = mic_->start(device_uid); !started) return started;
  }
  if (input_ != RecordInput::mic) {
    system_converter_ = std::make_unique<ToTarget>(
        [this](double a, double b) { on_rate_change(a, b); }, &out_);
    system_ = std::make_unique<SystemAudioSource>(
        *connection_, *system_converter_,
        [this](std::span<const int16_t> s) { samples_in(s, Mixer::Lane::system); }, warn);
    if (auto started = system_->start(kSystemStartTimeout); !started) {
      if (mic_) mic_->stop();
      (void)writer_->finish();
      return started;
    }
  }

  // Printed once every wanted source runs, and before the held microphone warnings are released
  // and the timers start, so neither those warnings nor a level line can come ahead of it.
  out_.print(started_line(writer_->path(), input_));
  if (mic_) mic_->activate_warnings();

  timers_ = std::make_unique<TimerThread>();
  timers_->every(std::chrono::milliseconds(100), [this] { level_tick(); });
  if (mixer_) {
    // What the microphone delivered while system audio was starting is dropped.
    mixer_->reset();
    {
      std::lock_guard lock(mutex_);
      // The first mix tick then counts only the time since this point.
      mix_last_tick_ = std::chrono::steady_clock::now();
    }
    timers_->every(std::chrono::milliseconds(50), [this] { mix_tick(); });
  }
  timers_->start();
  return {};
}

// Sources keep delivering during a pause and their samples are dropped here, so a pause takes up
// no time in the file. stop() sets the same flag, which also turns away late buffers.
void RecordSession::samples_in(std::span<const int16_t> samples, Mixer::Lane lane) {
  bool paused;
  {
    std::lock_guard lock(mutex_);
    paused = paused_;
  }
  if (paused) return;
  // With two inputs the meter is left to mix_tick, so that it measures the mix and not each lane.
  if (mixer_) {
    mixer_->push(samples, lane);
    return;
  }
  meter_.add(samples);
  (void)writer_->append(samples);  // a failed write has warned; the recording goes on
}

void RecordSession::on_warning(const std::string& message, std::optional<int64_t> silence_ms) {
  Json line{{"type", "record-warning"}, {"message", message}};
  // Only gaps worth at least one frame are filled, and only without a mixer: there mix_tick
  // already paces the file by the clock.
  if (silence_ms && !mixer_ && *silence_ms * int64_t(kRecordRate) >= 1000) {
    // Keep the file at wall-clock length across a gap the microphone reported.
    int64_t remaining = *silence_ms * (kRecordRate / 1000);
    std::vector<int16_t> zeros;
    while (remaining > 0) {
      // Written in blocks of at most kRecordRate frames, one second, to keep memory small for a
      // long gap. A gap of 2500 ms takes two full blocks and a shorter one.
      zeros.assign(size_t(std::min<int64_t>(remaining, kRecordRate)), 0);
      (void)writer_->append(zeros);
      remaining -= int64_t(zeros.size());
    }
    line["silenceMs"] = *silence_ms;
  }
  out_.print(line);
}

void RecordSession::on_rate_change(double previous, double next) {
  out_.print(Json{{"type", "record-warning"},
                  {"message", fmt::format("the input moved from {} Hz to {} Hz; it is being "
                                          "converted to {} Hz so the file stays one recording.",
                                          int64_t(previous), int64_t(next), kRecordRate)}});
}

// Runs every 100 ms, during a pause as well, so the sources are still checked and rebuilt while
// nothing is being written.
void RecordSession::level_tick() {
  if (mic_) mic_->poll();
  if (system_) system_->poll();
  MeterReading r = meter_.take();
  int64_t frames = writer_->frames();
  bool paused;
  {
    std::lock_guard lock(mutex_);
    paused = paused_;
  }
  out_.print(Json{{"type", "level"},
                  {"rms", r.rms},
                  {"peak", r.peak},
                  {"clipped", r.clipped},
                  {"frames", frames},
                  {"elapsedMs", elapsed_ms(frames)},
                  {"paused", paused}});
  // Counts up, so the header is flushed on one tick in 50, about every five seconds.
  if (++header_flush_countdown_ >= kHeaderEveryTicks) {
    header_flush_countdown_ = 0;
    writer_->flush_header();
  }
}

void RecordSession::mix_tick() {
  auto now = std::chrono::steady_clock::now();
  MixDue due;
  {
    std::lock_guard lock(mutex_);
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - mix_last_tick_).count();
    // Moved on even while paused, so paused time is never counted as due. A late tick makes up for
    // itself: after 120 ms instead of 50, it asks for 120 ms of frames.
    mix_last_tick_ = now;
    if (paused_) {
      mix_carry_ = 0;
      return;
    }
    due = mix_frames_due(elapsed, mix_carry_);
    mix_carry_ = due.carry;
  }
  // Nothing is lost here, since the fraction is already in mix_carry_.
  if (due.frames < 1) return;
  std::vector<int16_t> mixed = mixer_->drain(due.frames);
  meter_.add(mixed);
  (void)writer_->append(mixed);
  if (mixer_->take_dropped()) {
    out_.print(Json{{"type", "record-warning"},
                    {"message", "one audio source ran more than five seconds ahead; the oldest "
                                "of its audio was dropped to keep the mix aligned."}});
  }
}

// Does nothing when already paused or finished, so a repeated "pause" prints no second line.
// Samples already in the mixer stay there until a tick after resume, or the final drain in stop(),
// takes them.
void RecordSession::pause() {
  int64_t frames;
  {
    std::lock_guard lock(mutex_);
    if (paused_ || finished_) return;
    paused_ = true;
  }
  frames = writer_->frames();
  out_.print(Json{{"type", "record-paused"}, {"elapsedMs", elapsed_ms(frames)}});
}

void RecordSession::resume() {
  {
    std::lock_guard lock(mutex_);
    if (!paused_ || finished_) return;
    paused_ = false;
    // The last tick may lie up to one interval back, inside the pause. Restarting the clock keeps
    // that time out of the mix.
    mix_last_tick_ = std::chrono::steady_clock::now();
    mix_carry_ = 0;
  }
  out_.print(Json{{"type", "record-resumed"}, {"elapsedMs", elapsed_ms(writer_->frames())}});
}

// Can be called from several threads. The first caller does the work; a later one returns at once,
// perhaps before the file is finished, so wait_completed is the way to wait for the end.
void RecordSession::stop() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    paused_ = true;
    finished_ = true;
  }
  // Whatever the sound server does from here on (frozen, gone), no query of a
  // source may hold up the stop or the end of the process.
  if (connection_) connection_->abandon();
  // Timers go first, then the sources, so that the final drain comes when neither mix_tick nor a
  // new buffer should be working on the mixer.
  if (timers_) timers_->cancel();
  if (mic_) mic_->stop();
  if (system_) system_->stop();
  if (mixer_) {
    // Takes what no tick has collected yet; mix_tick itself skips its work once paused_ is set.
    std::vector<int16_t> rest = mixer_->drain_all();
    if (!rest.empty()) {
      meter_.add(rest);
      (void)writer_->append(rest);
    }
  }
  (void)writer_->finish();  // flush and close errors leave the file as written
  int64_t frames = writer_->frames();
  out_.print(Json{{"type", "record-stopped"},
                  {"path", writer_->path()},
                  {"frames", frames},
                  {"elapsedMs", elapsed_ms(frames)},
                  {"bytes", frames * 2 + 44},
                  {"sampleRate", kRecordRate},
                  {"channels", 1}});
  std::lock_guard lock(mutex_);
  // Set last, so a waiting thread goes on only after the file is finished and "record-stopped" is
  // printed.
  completed_ = true;
  completed_cv_.notify_all();
}

void RecordSession::wait_completed() {
  std::unique_lock lock(mutex_);
  // Testing the flag covers a stop that completed before the wait began, as well as spurious
  // wakeups.
  completed_cv_.wait(lock, [&] { return completed_; });
}

}  // namespace bm::helper
