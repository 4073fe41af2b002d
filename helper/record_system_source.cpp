// SystemAudioSource on the default sink's monitor.
#include "helper/record_system_source.h"

#include <fmt/format.h>

namespace bm::helper {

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

Status SystemAudioSource::start(std::chrono::milliseconds timeout) {
  std::optional<std::string> monitor = default_sink_monitor(connection_);
  if (!monitor) return fail(AppError::msg(std::string(kScreenRecordingText)));
  PulseCapture::Handlers h;
  h.on_data = [this](const PcmBuffer& b) {
    if (auto samples = converter_.convert(b)) sink_(*samples);
  };
  h.on_failed = [this](const std::string& why) {
    warn_(fmt::format("system audio capture stopped: {}", why), std::nullopt);
  };
  // Stereo float at 48 kHz; the server converts from whatever the sink runs at.
  auto capture = PulseCapture::open(connection_, monitor, {SampleType::f32, 48'000, 2},
                                    std::move(h), "Brindlemoor system audio", timeout);
  if (!capture) {
    return fail(AppError::msg(fmt::format("{} (PulseAudio said: {})", kScreenRecordingText,
                                          capture.error().message())));
  }
  std::lock_guard lock(mutex_);
  capture_ = std::move(*capture);
  return {};
}

void SystemAudioSource::stop() {
  std::lock_guard lock(mutex_);
  capture_.reset();
}

}  // namespace bm::helper
