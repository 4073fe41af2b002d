// The recorder session: start with its handshake, the session thread's
// reading of the helper's lines, the stop with its grace period, the status.
#include "audio/recorder.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "audio/recording_files.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "store/data_dir.h"
#include "store/folders.h"

namespace bm::audio {

namespace fs = std::filesystem;

namespace {

// Runs one recording at a time through a helper process that reports on its standard output.
// start_recording checks permissions, spawns the helper and waits for its first event; a session
// thread then applies each event to the shared RecordingState and passes the result to the sink.
// stop_recording asks the helper to finish, kills it if it takes too long, and repairs the WAV
// header. session_mu_ guards which session exists, a second mutex guards its state, and where both
// are held session_mu_ is taken first.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio.recorder"); }

// A line the helper writes is a few hundred bytes; a longer one is junk and
// is dropped up to its end rather than held in memory.
constexpr size_t kMaxLineBytes = 1u << 20;

// The start answer: decided once by the session thread's first event.
struct StartAnswer {
  // Dropped means the first event was neither a start nor an error. Pending is also what wait
  // returns when the time runs out.
  enum class State { Pending, Started, Failed, Dropped };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Pending;
  std::string error;

  void settle(State s, std::string text = {}) {
    std::lock_guard lock(mu);
    // The first answer stands, so a later call cannot turn a start into a failure.
    if (state != State::Pending) return;
    state = s;
    error = std::move(text);
    cv.notify_all();
  }
  State wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return state != State::Pending; });
    return state;
  }
};

// Sent once by the session thread just before it ends.
struct DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Kept as a flag so that a wait beginning after the signal returns at once instead of sleeping
  // through the whole limit.
  bool done = false;
  void signal() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
};

// The session thread writes the state while status and stop_recording read it, so it is used under
// this mutex once that thread runs.
struct SharedState {
  std::mutex mu;
  RecordingState s;
};

// Reads a descriptor line by line: each line without its "\n" or "\r\n";
// none at the end of the stream or a read error. Over-long lines are dropped.
class LineReader {
 public:
  // The descriptor is borrowed, not owned; the caller must keep it open for as long as the reader
  // is used.
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      // The search resumes after the bytes already examined, so a line that arrives in many small
      // reads is not scanned from its start each time.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        // This newline ends an over-long line whose beginning was thrown away. Its remainder is
        // discarded too, and the flag is cleared so the next line is read normally.
        bool drop = std::exchange(dropping_, false);
        if (drop) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // Checked before each read, so the buffer never holds more than the limit plus one chunk of
      // 8192 bytes.
      if (buf_.size() > kMaxLineBytes) {
        dropping_ = true;
        buf_.clear();
        scanned_ = 0;
      }
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // A signal can interrupt the read without the stream having ended.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A last line without a newline is still delivered, but the tail of a dropped line is not.
        // The buffer is emptied on delivery, so the following call reports the end.
        if (buf_.empty() || dropping_) return std::nullopt;
        std::string line = std::exchange(buf_, {});
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool dropping_ = false;
};

void run_started(RecordingState& s, const helper_event::Started& e, int64_t now) {
  s.started = true;
  if (e.sample_rate != 0 && e.sample_rate != 48000) {
    s.running = true;
    s.running_since = now;
    s.paused = false;
    s.frames = 0;
    s.started_at = now;
    s.running_total = 0;
    s.paused_total = 0;
    s.sample_rate = e.sample_rate;
  }
}

// Callers must check that the state is running, or the same stretch would be added twice. With
// running_since at 10,000 and now at 14,500, running_total grows by 4,500. The max guards against
// a clock that was set back.
void begin_pause(RecordingState& s, int64_t now) {
  s.running = false;
  s.running_total += std::max<int64_t>(0, now - s.running_since);
  s.paused = true;
  s.paused_since = now;
}

void begin_run(RecordingState& s, int64_t now) {
  // Time is added to paused_total only if a pause was really open; a state that is merely not
  // running has no valid paused_since.
  if (s.paused) {
    s.paused_total += std::max<int64_t>(0, now - s.paused_since);
    s.paused = false;
  }
  s.running = true;
  s.running_since = now;
}

}  // namespace

// Changes the state and returns what the page should be told, or nothing for events that do not
// concern a recording. It takes no lock itself, so the caller must hold the one guarding the
// state. The time is passed in, which keeps the result dependent on the arguments alone.
std::optional<RecorderEvent> apply_helper_event(RecordingState& s, const HelperRecordEvent& event, int64_t now) {
  using namespace helper_event;
  if (const auto* e = std::get_if<Started>(&event)) {
    run_started(s, *e, now);
    return recorder_event::Started{s.source, e->sample_rate, e->channels, e->bytes_per_second};
  }
  if (const auto* e = std::get_if<Level>(&event)) {
    // The count only moves forward here, so a report that arrives with a smaller number cannot
    // make the elapsed time jump back.
    s.frames = std::max(s.frames, e->frames);
    // A level report also carries the paused flag, so the state follows even if it arrives before
    // the Paused or Resumed event. The checks on running keep the later event from counting the
    // same change again.
    if (e->paused && s.running) begin_pause(s, now);
    if (!e->paused && !s.running) begin_run(s, now);
    s.level = e->meter;
    return recorder_event::Level{e->meter, s.elapsed_ms(), e->paused, e->paused ? false : s.dropping(now)};
  }
  if (std::holds_alternative<Paused>(event)) {
    if (s.running) begin_pause(s, now);
    // Clears the meter so that status does not go on showing the last loudness during the pause.
    s.level = LevelMeter{};
    return recorder_event::Paused{s.elapsed_ms()};
  }
  if (std::holds_alternative<Resumed>(event)) {
    if (!s.running) begin_run(s, now);
    return recorder_event::Resumed{s.elapsed_ms()};
  }
  if (const auto* e = std::get_if<Warning>(&event)) {
    // The oldest warning makes room for the new one, which keeps the list bounded in a long
    // recording.
    if (s.warnings.size() >= RecordingState::kMaxWarnings) s.warnings.erase(s.warnings.begin());
    s.warnings.push_back(e->message);
    return recorder_event::Warning{e->message, e->silence_ms};
  }
  if (const auto* e = std::get_if<Stopped>(&event)) {
    // Updated before the elapsed time is taken, so the final length includes the frames of this
    // last report.
    s.frames = std::max(s.frames, e->frames);
    s.stopped = RecordingState::Stopped{s.elapsed_ms(), e->bytes};
    return recorder_event::Stopped{s.elapsed_ms(), e->bytes};
  }
  if (const auto* e = std::get_if<Error>(&event)) {
    s.error = e->message;
    return recorder_event::Failed{e->message};
  }
  return std::nullopt;  // permissions, devices
}

namespace {

// Body of the session thread. It owns the read end of the helper's output and closes it on return.
// Every way out signals done, which stop_recording waits for.
void run_recording_session(UniqueFd out, std::shared_ptr<SharedState> state, RecorderEventSink sink,
                           std::shared_ptr<DoneSignal> done, std::shared_ptr<StartAnswer> answer,
                           std::function<int64_t()> now) {
  LineReader reader(out.get());
  bool first = true;
  while (auto line = reader.next()) {
    // Text that is not valid UTF-8 ends the reading, and the recording is then marked below as
    // stopped unexpectedly.
    if (!utf8_valid(*line)) break;
    auto event = parse_helper_record_line(*line);
    // A line that does not parse is skipped and does not count as the first event, so it cannot
    // spoil the start handshake.
    if (!event) continue;
    int64_t at = now();
    std::optional<RecorderEvent> page_event;
    {
      // The lock covers only the state change. The sink runs after it is released, so a slow page
      // does not block status on this mutex.
      std::lock_guard lock(state->mu);
      page_event = apply_helper_event(state->s, *event, at);
    }
    // The answer is settled before the sink is called, so start_recording does not wait for the
    // page to handle the first event.
    if (std::exchange(first, false)) {
      if (std::holds_alternative<helper_event::Started>(*event))
        answer->settle(StartAnswer::State::Started);
      else if (const auto* e = std::get_if<helper_event::Error>(&*event))
        answer->settle(StartAnswer::State::Failed, e->message);
      else
        answer->settle(StartAnswer::State::Dropped);
    }
    if (page_event && sink && *sink) {
      try {
        (*sink)(*page_event);
      } catch (...) {
        // A page that cannot be reached does not stop the recording.
      }
    }
    // Both events are final. The state was updated before done is signalled, so whoever wakes up
    // sees the finished result.
    if (std::holds_alternative<helper_event::Stopped>(*event) || std::holds_alternative<helper_event::Error>(*event)) {
      done->signal();
      return;
    }
  }
  {
    // Reached when the output ended without a Stopped or Error event, for instance because the
    // helper crashed or was killed.
    std::lock_guard lock(state->mu);
    if (!state->s.stopped && !state->s.error)
      state->s.error = "The recorder stopped unexpectedly. What was captured is kept.";
  }
  // No usable event ever came, so start_recording gets its answer now instead of waiting out its
  // time limit.
  if (first) answer->settle(StartAnswer::State::Failed, "The recorder stopped before it started.");
  done->signal();
}

// Reading also keeps the pipe from filling up, which would block the helper on its next write to
// stderr.
void pump_helper_stderr(UniqueFd err) {
  LineReader reader(err.get());
  auto log = logger();
  while (auto line = reader.next()) {
    if (!utf8_valid(*line)) break;
    log->debug("sidecar: {}", *line);
  }
}

std::string_view input_word(RecordingSource s) {
  switch (s) {
    case RecordingSource::Microphone:
      return "mic";
    case RecordingSource::SystemAudio:
      return "system";
    case RecordingSource::Both:
      return "both";
  }
  return "mic";
}

Status check_permissions(const RecorderPermissions& p, RecordingSource source) {
  // The helper answers "unknown" only when no sound server answered it; the
  // privacy settings below would send the user the wrong way.
  if (p.microphone == MicrophoneAccess::Unknown) return fail(AppError::msg(std::string(kNoSoundServerText)));
  // Recording both sources has to pass this check and the one for system audio; a system-only
  // recording skips the microphone.
  if (source != RecordingSource::SystemAudio) {
    switch (p.microphone) {
      case MicrophoneAccess::Authorized:
        break;
      case MicrophoneAccess::Restricted:
        return fail(AppError::msg(
            "Microphone access is blocked by a device policy. Recording from a microphone is not available on "
            "this computer."));
      case MicrophoneAccess::NotDetermined:
        return fail(AppError::msg("Brindlemoor has not asked for the microphone yet."));
      case MicrophoneAccess::Denied:
      // Already handled above; listed so that the switch names each value.
      case MicrophoneAccess::Unknown:
        return fail(AppError::msg(
            "Microphone access is off. Check that PulseAudio or PipeWire lets Brindlemoor record from the "
            "microphone, then try again."));
    }
  }
  if (source != RecordingSource::Microphone && !p.screen_recording)
    return fail(AppError::msg(
        "System audio cannot be captured: the sound server offers no monitor of the default output. Choose an "
        "output device in the sound settings (PulseAudio or PipeWire), then try again."));
  return {};
}

}  // namespace

// Compares the time spent running with the audio time reached, and reports a lag of more than
// 1,500 ms. With running_total 4,000, running_since 10,000 and now 16,000, the run is 10,000 ms
// long: 8,200 ms of audio is dropping, 8,500 ms is not yet.
bool RecordingState::dropping(int64_t now) const {
  if (!running) return false;
  int64_t wall = running_total + std::max<int64_t>(0, now - running_since);
  return wall - static_cast<int64_t>(elapsed_ms()) > 1500;
}

// Everything that belongs to one recording. join must run before it is destroyed, since destroying
// a std::thread that is still joinable terminates the program.
struct Recorder::Session {
  fs::path path;
  std::string title;
  int64_t started_at = 0;
  std::optional<ChildProcess> child;
  std::shared_ptr<SharedState> state;
  std::thread thread;
  // Logs the helper's stderr; ends when the helper does and closes it.
  std::thread stderr_pump;
  std::shared_ptr<DoneSignal> done;

  // Once the helper has ended.
  void join() {
    if (thread.joinable()) thread.join();
    if (stderr_pump.joinable()) stderr_pump.join();
  }
};

Recorder::Recorder(fs::path helper, fs::path recordings, RecorderTimings timings, std::function<int64_t()> now)
    : helper_(std::move(helper)),
      recordings_(std::move(recordings)),
      timings_(timings),
      now_(now ? std::move(now) : std::function<int64_t()>(unix_millis_now)) {}

Recorder::~Recorder() {
  // A recording still running when the program ends is killed; its file
  // stays for the next launch's recovery.
  std::lock_guard lock(session_mu_);
  if (!session_) return;
  // The kill comes first because the reading threads end only when the helper's pipes close;
  // joining before that could block for as long as it records.
  session_->child->kill(SIGKILL);
  (void)session_->child->wait(timings_.reap_after_kill);
  session_->join();
}

Result<fs::path> Recorder::start_recording(const StartRequest& request) {
  // Held until the helper has answered, so status, stop_recording and a second start wait for the
  // outcome and never meet a half-started session.
  std::lock_guard lock(session_mu_);
  if (session_) return fail(AppError::msg("A recording is already running."));

  // Asked before the folder and the helper's recording are set up, so a refusal leaves nothing to
  // clean away.
  BM_TRY(auto events, run_recorder_query(helper_, "permissions"));
  BM_TRY(RecorderPermissions permissions, find_recorder_permissions(events));
  BM_TRY_STATUS(check_permissions(permissions, request.source));
  // Folder failures are all reported as Io errors; one of another kind is wrapped with its message
  // kept.
  if (auto made = store::ensure_private_dir(recordings_); !made)
    return fail(made.error().is(ErrorKind::Io) ? made.error() : AppError::io(made.error().message()));

  int64_t start = now_();
  // Only the file name depends on the clips folder; the title is made the same way for both.
  bool clip = request.folder_id && *request.folder_id == store::kClipsFolderId;
  fs::path path = recordings_ / (clip ? clip_file_name(start) : recording_file_name(start));
  std::string title = request.title ? *request.title : recording_title(start);

  ChildSpec spec;
  spec.program = helper_.string();
  spec.args = {"record", "start", "--out", path.string(), "--input", std::string(input_word(request.source))};
  if (request.device_uid) {
    spec.args.push_back("--device");
    spec.args.push_back(*request.device_uid);
  }
  spec.pass = child_desktop_variables();
  BM_TRY(ChildProcess child, ChildProcess::spawn(spec));
  UniqueFd out = child.release_stdout();
  if (!out) return fail(AppError::msg("the recorder gave us no output to read"));
  std::thread stderr_pump;
  if (UniqueFd err = child.release_stderr()) {
    try {
      stderr_pump = std::thread(pump_helper_stderr, std::move(err));
    } catch (const std::system_error&) {
      // Diagnostics only: without the thread the helper's stderr pipe is
      // closed and its writes there fail, which it ignores.
    }
  }

  auto session = std::make_unique<Session>();
  session->stderr_pump = std::move(stderr_pump);
  session->path = path;
  session->title = title;
  session->started_at = start;
  session->state = std::make_shared<SharedState>();
  // Filled in without the lock, which is fine only because the session thread does not exist yet.
  RecordingState& s = session->state->s;
  s.running_since = start;
  s.started_at = start;
  s.source = request.source;
  session->done = std::make_shared<DoneSignal>();
  auto answer = std::make_shared<StartAnswer>();
  session->child.emplace(std::move(child));

  // Undoes a start that failed after the helper was spawned. The helper is killed and the threads
  // joined before the file is removed, so that a helper still writing does not lose its file
  // underneath it. Removing with an error code means a file that was never created causes no
  // exception.
  auto clean_up = [&](AppError error) -> Result<fs::path> {
    session->child->kill(SIGKILL);
    (void)session->child->wait(timings_.reap_after_kill);
    session->join();
    std::error_code ec;
    fs::remove(path, ec);
    return fail(std::move(error));
  };

  try {
    session->thread = std::thread(run_recording_session, std::move(out), session->state, request.sink,
                                  session->done, answer, now_);
  } catch (const std::system_error& e) {
    return clean_up(AppError::msg(fmt::format("could not start the recorder's reading thread: {}", e.what())));
  }

  switch (answer->wait(timings_.start_answer)) {
    case StartAnswer::State::Started:
      // The session becomes visible to the other methods only here, so session_ always means a
      // recording that did start.
      session_ = std::move(session);
      return path;
    case StartAnswer::State::Failed: {
      std::string text;
      {
        std::lock_guard answer_lock(answer->mu);
        text = answer->error;
      }
      return clean_up(AppError::msg(text));
    }
    // Covers both a helper that stayed silent until the time limit and one whose first event was
    // something else.
    default:
      return clean_up(AppError::msg("The recorder did not start. Nothing was recorded."));
  }
}

Result<StopOutcome> Recorder::stop_recording() {
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(session_mu_);
    // Taking the session out under the lock makes a second stop answer "Nothing is recording.",
    // and status reports idle while the slow part below runs without the lock.
    session = std::move(session_);
  }
  if (!session) return fail(AppError::msg("Nothing is recording."));

  // "stop" asks for the end; closing the input asks again for a helper that
  // does not read lines.
  (void)session->child->write_stdin("stop\n", std::chrono::seconds(1));
  session->child->close_stdin();
  // The helper gets this long to write its last audio and report Stopped. A session that already
  // ended has signalled done, so the wait returns at once.
  if (!session->done->wait(timings_.stop_grace)) {
    logger()->warn("the recorder did not finish in {}s; killing it",
                   std::chrono::duration_cast<std::chrono::seconds>(timings_.stop_grace).count());
    session->child->kill(SIGKILL);
  }
  // Needed even after a proper end: a helper can report Stopped and still not exit, and the join
  // below depends on its pipes being closed.
  if (!session->child->wait(timings_.reap_after_kill)) session->child->kill(SIGKILL);
  session->join();

  StopOutcome outcome;
  {
    std::lock_guard lock(session->state->mu);
    outcome.warnings = session->state->s.warnings;
  }
  // Length and frames are taken from the file, not from the helper's last report, so they are also
  // right for a helper that was killed before it could finish.
  BM_TRY(WavRepair repair, repair_wav_header(session->path));
  outcome.path = session->path;
  outcome.title = session->title;
  outcome.started_at = session->started_at;
  outcome.duration_ms = repair.duration_ms;
  outcome.frames = repair.frames;
  // The 44 bytes are the header of a plain PCM WAV file: 96,000 bytes of audio make a file of
  // 96,044.
  outcome.bytes = repair.data_length + 44;
  return outcome;
}

// Has the same members as the object built in Recorder::status, so a reader needs no special case;
// a member added to one belongs in the other.
Json idle_recorder_status() {
  Json o = Json::object();
  o["recording"] = false;
  o["paused"] = false;
  o["source"] = nullptr;
  o["elapsedMs"] = 0;
  o["startedAt"] = nullptr;
  o["level"] = serialize_level_meter(LevelMeter{});
  o["dropping"] = false;
  o["warnings"] = Json::array();
  o["error"] = nullptr;
  return o;
}

// A session that ended by itself stays in place until stop_recording takes it. Until then this
// reports recording as false together with the error, and start_recording refuses a new one.
Json Recorder::status() {
  std::lock_guard lock(session_mu_);
  if (!session_) return idle_recorder_status();
  int64_t now = now_();
  std::lock_guard state_lock(session_->state->mu);
  const RecordingState& s = session_->state->s;
  bool recording = s.started && !s.stopped && !s.error;
  Json o = Json::object();
  o["recording"] = recording;
  o["paused"] = !s.running;
  o["source"] = to_text(s.source);
  o["elapsedMs"] = s.elapsed_ms();
  o["startedAt"] = s.started_at;
  o["level"] = serialize_level_meter(s.level);
  // Limited to a live, running recording, because after the end the clock goes on while the audio
  // does not, and the lag would grow without meaning.
  o["dropping"] = recording && s.running && s.dropping(now);
  o["warnings"] = s.warnings;
  o["error"] = json_opt(s.error);
  return o;
}

}  // namespace bm::audio
