// SystemAudioSource on the default sink's monitor.
#include "helper/record_system_source.h"

#include <fmt/format.h>

namespace bm::helper {

// Feeds a recording with what the default output plays, by capturing that sink's monitor and
// passing each converted buffer to the sample callback. start() opens the first stream; when a
// stream dies, its handler only sets failed_ and warns, and poll() later queues reopen() to
// replace it. mutex_ guards capture_ and stopped_, so a retry that runs after stop() sees the flag
// and leaves.
std::optional<std::string> default_sink_monitor(PulseConnection& connection) {
  auto server = connection.server_info();
  if (!server || server->default_sink.empty()) return std::nullopt;
  auto sink = connection.sink(server->default_sink);
  if (!sink || !*sink || (*sink)->monitor_source.empty()) return std::nullopt;
  return (*sink)->monitor_source;
}

SystemAudioSource::SystemAudioSource(PulseConnection& connection, ToTarget& converter,
                                     SampleSink sink, WarningSink warn)
    : connection_(connection),
      converter_(converter),
      sink_(std::move(sink)),
      warn_(std::move(warn)) {}

SystemAudioSource::~SystemAudioSource() { stop(); }

Result<std::unique_ptr<PulseCapture>> SystemAudioSource::open(std::chrono::milliseconds timeout) {
  std::optional<std::string> monitor = default_sink_monitor(connection_);
  if (!monitor) return fail(AppError::msg(std::string(kScreenRecordingText)));
  PulseCapture::Handlers h;
  h.on_data = [this](const PcmBuffer& b) {
    if (auto samples = converter_.convert(b)) sink_(*samples);
  };
  h.on_failed = [this](const std::string& why) {
    failed_ = true;
    warn_(fmt::format("system audio capture stopped: {}", why), std::nullopt);
  };
  // Stereo float at 48 kHz; the server converts from whatever the sink runs at.
  auto capture = PulseCapture::open(connection_, monitor, {SampleType::f32, 48'000, 2},
                                    std::move(h), "Brindlemoor system audio", timeout);
  if (!capture) {
    return fail(AppError::msg(fmt::format("{} (PulseAudio said: {})", kScreenRecordingText,
                                          capture.error().message())));
  }
  return capture;
}

Status SystemAudioSource::start(std::chrono::milliseconds timeout) {
  auto capture = open(timeout);
  if (!capture) return fail(capture.error());
  std::lock_guard lock(mutex_);
  capture_ = std::move(*capture);
  return {};
}

void SystemAudioSource::poll() {
  if (!failed_) return;
  // After an attempt at 10.0 s, a tick at 11.9 s does nothing and one at 12.0 s queues the next.
  auto now = Clock::now();
  if (now - last_retry_ < std::chrono::seconds(2)) return;
  last_retry_ = now;
  // Queued because reopen() may wait up to five seconds for a reconnect and again for the stream,
  // which would hold up the timer's ticks.
  queue_->post([this] { reopen(); });
}

void SystemAudioSource::reopen() {
  std::lock_guard lock(mutex_);
  // Two retries can be queued if the first is slow; the second finds failed_ cleared and leaves
  // the new stream alone.
  if (stopped_ || !failed_) return;
  capture_.reset();
  // A server that came back is reached on a new connection.
  if (!connection_.good() && !connection_.reconnect(std::chrono::seconds(5))) return;
  auto capture = open(std::chrono::seconds(5));
  if (!capture) return;  // tried again on a later tick
  capture_ = std::move(*capture);
  // Cleared only on success: the early returns above leave it set, so poll() keeps trying.
  failed_ = false;
  warn_("system audio capture resumed.", std::nullopt);
}

void SystemAudioSource::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  capture_.reset();
}

}  // namespace bm::helper
