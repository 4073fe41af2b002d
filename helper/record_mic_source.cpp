// MicSource: choosing the input, the stream's handlers, rebuilds and the
// periodic checks.
#include "helper/record_mic_source.h"

#include <utility>

#include <fmt/format.h>

namespace bm::helper {
namespace {

// Keeps one microphone stream feeding a recording and replaces the stream when the sound server
// moves or drops it. Buffers go from the capture through on_buffer and the converter to the sample
// sink. Stream events, retries, lid checks and warnings become tasks on one serial queue, so a
// rebuild never overlaps another. start must succeed first, then activate_warnings releases the
// held warnings, and poll has to be called regularly because it drives the retries. mutex_ covers
// flags and times, capture_mutex_ the stream; where both are held, capture_mutex_ is taken first.
constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr auto kSilenceAfter = std::chrono::seconds(2);
constexpr auto kRetryEvery = std::chrono::seconds(2);
constexpr auto kLidCheckEvery = std::chrono::seconds(1);

}  // namespace

// Whole milliseconds, rounded down, and the 251 limit applies after the rounding: 250,999,999 ns
// becomes 250 and reports nothing, while 251,000,000 ns reports 251.
std::optional<int64_t> rebuild_silence_ms(int64_t gap_ns) {
  int64_t ms = gap_ns / 1'000'000;
  if (ms >= 251) return ms;
  return std::nullopt;
}

MicSource::MicSource(PulseConnection& connection, ToTarget& converter, SampleSink sink,
                     WarningSink warn, LidProbeDiagnostic& diagnostic)
    : connection_(connection),
      converter_(converter),
      sink_(std::move(sink)),
      emit_warning_(std::move(warn)),
      diagnostic_(diagnostic),
      last_buffer_at_(Clock::now()),
      last_retry_at_(Clock::now()),
      queue_(std::make_unique<SerialQueue>()) {}

// stop() comes first so that tasks still queued see stopped_ and do nothing. The queue then goes
// while the members its tasks use are still alive.
MicSource::~MicSource() {
  stop();
  queue_.reset();
}

// Picks the input anew on each call. Nothing returned means no usable input right now: start turns
// that into an error, while rebuild leaves running_ false so that poll tries again.
std::optional<MicSource::Target> MicSource::find_target() {
  // A server that went away and came back (restarted, or replaced by another
  // one on the same address) is reached on a new connection.
  if (!connection_.good() && !connection_.reconnect(kOpenTimeout)) return std::nullopt;
  // A chosen device that is missing is skipped but not forgotten, so the next rebuild looks for it
  // first again.
  if (chosen_device_) {
    auto s = connection_.source(*chosen_device_);
    if (s && *s && !(*s)->is_monitor) return Target{chosen_device_, capture_format((*s)->spec)};
  }
  // The default input, unless the server's default is only a monitor of what
  // it plays: that is no microphone.
  auto server = connection_.server_info();
  if (!server || server->default_source.empty()) return std::nullopt;
  auto s = connection_.source(server->default_source);
  if (!s || !*s || (*s)->is_monitor) return std::nullopt;
  // No device name here: the stream is opened on the default source rather than tied to the name
  // that was just looked up.
  return Target{std::nullopt, capture_format((*s)->spec)};
}

Result<std::unique_ptr<PulseCapture>> MicSource::open(const Target& target) {
  PulseCapture::Handlers h;
  h.on_data = [this](const PcmBuffer& b) { on_buffer(b); };
  // Both events only queue a rebuild. Rebuilding destroys the capture, which must not happen
  // inside one of that capture's own handlers.
  h.on_moved = [this] { reconfigure("the input device changed"); };
  h.on_failed = [this](const std::string&) { reconfigure("the input device changed"); };
  return PulseCapture::open(connection_, target.device, target.format, std::move(h),
                            "Brindlemoor microphone", kOpenTimeout);
}

Status MicSource::start(const std::optional<std::string>& device_uid) {
  if (device_uid) {
    auto s = connection_.source(*device_uid);
    if (s && *s && !(*s)->is_monitor) {
      // Stored only when the device is found now. One that is missing at the start is not picked
      // up later, even if it is plugged in during the recording.
      chosen_device_ = device_uid;
    } else {
      warn(fmt::format("input device {} is not connected. Recording from the system default "
                       "instead.",
                       *device_uid));
    }
  }
  std::optional<Target> target = find_target();
  if (!target) return fail(AppError::msg(std::string(kNoMicrophoneText)));
  auto capture = open(*target);
  // Only a failure on the chosen device gets a second try. If the default input fails to open, the
  // start fails.
  if (!capture && target->device) {
    warn(fmt::format("could not select that input device ({}). Recording from the system "
                     "default instead.",
                     capture.error().message()));
    // Forgotten for good, so that find_target now gives the default and later rebuilds do not
    // return to a device that would not open.
    chosen_device_.reset();
    target = find_target();
    if (!target) return fail(AppError::msg(std::string(kNoMicrophoneText)));
    capture = open(*target);
  }
  if (!capture) return fail(capture.error());
  {
    std::lock_guard lock(capture_mutex_);
    capture_ = std::move(*capture);
  }
  std::lock_guard lock(mutex_);
  running_ = true;
  // The silence check counts from here, not from the construction of the object.
  last_buffer_at_ = Clock::now();
  return {};
}

void MicSource::activate_warnings() {
  std::lock_guard lock(mutex_);
  activated_ = true;
  // Posted under the lock, so ahead of every later warning: warn() posts only
  // once it sees the activation.
  queue_->post([this, held = std::exchange(held_warnings_, {})] {
    for (const auto& [message, silence_ms] : held) emit(message, silence_ms);
  });
}

// Any buffer, even one the converter yields nothing for, counts as a sign of life and ends the
// silent stretch. The lock is released before converting, so the sink runs without it.
void MicSource::on_buffer(const PcmBuffer& buffer) {
  {
    std::lock_guard lock(mutex_);
    last_buffer_at_ = Clock::now();
    announced_silence_ = false;
  }
  if (auto samples = converter_.convert(buffer)) sink_(*samples);
}

void MicSource::reconfigure(std::string reason) {
  queue_->post([this, reason = std::move(reason)] { rebuild(reason); });
}

// Runs on the queue. Closes the old stream, looks for an input and opens it; on failure running_
// stays false and poll retries later.
void MicSource::rebuild(const std::string& reason) {
  Clock::time_point now, last_buffer;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // The gap runs from the last buffer to the start of this attempt. Failed attempts leave
    // last_buffer_at_ alone, so the rebuild that succeeds reports the whole outage up to its own
    // start.
    now = Clock::now();
    last_buffer = last_buffer_at_;
  }
  {
    // mutex_ is not held while the stream closes, so a handler that is inside on_buffer can still
    // take it and finish.
    std::lock_guard lock(capture_mutex_);
    capture_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // A retry counts from here, so the poll does not queue one behind a
    // rebuild that is still opening its stream.
    last_retry_at_ = Clock::now();
  }
  std::optional<Target> target = find_target();
  if (!target) {
    warn(
        "the input device went away and the sound server is offering no replacement. The recording is "
        "still running and will resume when one returns.");
    return;
  }
  auto capture = open(*target);
  if (!capture) {
    warn(fmt::format("could not restart on the new input device: {}", capture.error().message()));
    return;
  }
  {
    // Checking stopped_ and storing the stream under both locks leaves stop() two cases: it set
    // the flag first and the new stream is dropped here, or it comes later and closes the stored
    // one.
    std::lock_guard lock(capture_mutex_);
    std::lock_guard flags(mutex_);
    if (stopped_) return;  // the session stopped while the stream was opening
    capture_ = std::move(*capture);
  }
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    last_buffer_at_ = Clock::now();
  }
  int64_t gap_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_buffer).count();
  warn(fmt::format("{}. Recording continues at {} Hz.", reason, target->format.rate),
       rebuild_silence_ms(gap_ns));
}

void MicSource::poll() {
  bool running;
  Clock::time_point now, last_buffer;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    running = running_;
    now = Clock::now();
    last_buffer = last_buffer_at_;
  }
  bool check_lid = false;
  {
    std::lock_guard lock(mutex_);
    // The first poll always checks; after that at least a second must pass, however often poll is
    // called.
    if (!last_lid_check_ || now - *last_lid_check_ >= kLidCheckEvery) {
      last_lid_check_ = now;
      check_lid = true;
    }
  }
  if (check_lid) {
    diagnostic_.report("poll-scheduled", 0, 0);
    queue_->post([this] {
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
      }
      std::optional<bool> answer = blocked();
      // Sends a notice only when the state changes. An unknown answer leaves the last state
      // standing.
      if (answer && *answer != lid_warning_.warned()) {
        lid_warning_.set_warned(*answer);
        emit_warning_(std::string(*answer ? kClosedLidText : kLidClearedText), std::nullopt);
      }
    });
  }
  if (!running) {
    {
      std::lock_guard lock(mutex_);
      // More than two seconds must have passed since the last retry was queued or the last rebuild
      // began.
      if (now - last_retry_at_ <= kRetryEvery) return;
      last_retry_at_ = now;
    }
    queue_->post([this] {
      {
        std::lock_guard lock(mutex_);
        if (running_) return;  // a rebuild queued before this one already succeeded
      }
      rebuild("the input device came back");
    });
    return;
  }
  if (now - last_buffer > kSilenceAfter) {
    bool already;
    {
      std::lock_guard lock(mutex_);
      // Set here and cleared by the next buffer, which gives one warning per silent stretch.
      already = std::exchange(announced_silence_, true);
    }
    if (!already) {
      warn("the input has produced no audio for two seconds. Recording continues; check the "
           "device.");
    }
  }
}

// Copies the device name under the lock and asks without it, so a slow answer does not hold up
// stop() or a rebuild closing the stream. The name is empty while no stream is open.
std::optional<bool> MicSource::blocked() {
  std::optional<std::string> device;
  {
    std::lock_guard lock(capture_mutex_);
    if (capture_) device = capture_->device_name();
  }
  return microphone_blocked(connection_, device, diagnostic_);
}

void MicSource::warn(std::string message, std::optional<int64_t> silence_ms) {
  {
    std::lock_guard lock(mutex_);
    if (!activated_) {
      held_warnings_.emplace_back(std::move(message), silence_ms);
      return;
    }
  }
  queue_->post([this, message = std::move(message), silence_ms] { emit(message, silence_ms); });
}

// mutex_ is released before blocked() takes capture_mutex_. Holding it would reverse the lock
// order used in rebuild and could deadlock.
void MicSource::emit(const std::string& message, std::optional<int64_t> silence_ms) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  emit_warning_(lid_warning_.route_message(message, blocked()), silence_ms);
}

// The flag is set before the stream is closed, so a rebuild still opening a stream finds it and
// discards the result. Calling this again is harmless.
void MicSource::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopped_ = true;
  }
  std::lock_guard lock(capture_mutex_);
  capture_.reset();
}

}  // namespace bm::helper
