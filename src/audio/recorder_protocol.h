// The main program's side of the helper's "record" lines: one output line
// read as a HelperRecordEvent (missing values take their defaults), a level
// turned into a display meter, the one-shot queries (permissions, devices,
// request-microphone), and the RecorderEvent JSON the page receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::audio {

enum class RecordingSource { Microphone, SystemAudio, Both };
std::string_view to_text(RecordingSource s);
// "system-audio" and "system" give system audio, "both" both, anything else
// (or nothing) the microphone.
RecordingSource read_recording_source(const std::optional<std::string>& text);

enum class MicrophoneAccess { Authorized, Denied, Restricted, NotDetermined, Unknown };
std::string_view to_text(MicrophoneAccess a);

struct InputDevice {
  std::string uid;
  std::string name;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

struct LevelMeter {
  float rms = 0;
  float peak = 0;
  bool clipped = false;
  float meter = 0;
  float rms_dbfs = -60.0f;
  float peak_dbfs = -60.0f;
  bool operator==(const LevelMeter&) const = default;
};

// Clamps both readings to 0..1 and derives the decibel values (floor -60)
// and the meter position on a 60 dB scale; clipped at a peak of 0.999.
LevelMeter derive_level_meter(float rms, float peak);

namespace helper_event {
struct Started {
  std::optional<std::string> path;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint64_t bytes_per_second = 0;
};
struct Level {
  LevelMeter meter;
  uint64_t frames = 0;
  uint64_t elapsed_ms = 0;
  bool paused = false;
};
struct Paused {
  uint64_t elapsed_ms = 0;
};
struct Resumed {
  uint64_t elapsed_ms = 0;
};
struct Warning {
  std::string message;
  std::optional<uint64_t> silence_ms;
};
struct Stopped {
  std::optional<std::string> path;
  uint64_t frames = 0;
  uint64_t elapsed_ms = 0;
  uint64_t bytes = 0;
};
struct Permissions {
  MicrophoneAccess microphone = MicrophoneAccess::Unknown;
  bool screen_recording = false;
};
struct Devices {
  std::vector<InputDevice> devices;
};
struct Error {
  std::string message;
};
}  // namespace helper_event

using HelperRecordEvent =
    std::variant<helper_event::Started, helper_event::Level, helper_event::Paused, helper_event::Resumed,
                 helper_event::Warning, helper_event::Stopped, helper_event::Permissions,
                 helper_event::Devices, helper_event::Error>;

// One parsed line as an event; none when it is not an object with a known
// "type" (or a devices line without an array).
std::optional<HelperRecordEvent> parse_helper_record_event(const Json& value);
// One raw line (trimmed, then parsed); none for a line that is no event.
std::optional<HelperRecordEvent> parse_helper_record_line(std::string_view line);
// Every event of a finished output, in order; other lines are skipped.
std::vector<HelperRecordEvent> read_helper_record_lines(std::string_view text);

// The helper's "record" queries run to their end. The helper bounds its own
// wait (two minutes for the microphone question); this limit is ours.
inline constexpr std::chrono::seconds kRecorderQueryLimit{150};

// Runs "record {subcommand}" and answers its events. Io when it cannot be
// started; the first error line's message; "the recorder returned nothing
// usable ({stderr})" without events; "the recorder did not answer within 150
// seconds" (the helper killed) past the limit.
Result<std::vector<HelperRecordEvent>> run_recorder_query(const std::filesystem::path& helper,
                                                          std::string_view subcommand,
                                                          std::chrono::milliseconds limit = kRecorderQueryLimit);

struct RecorderPermissions {
  MicrophoneAccess microphone = MicrophoneAccess::Unknown;
  bool screen_recording = false;
};
// The first permissions event; "the recorder did not report its permissions".
Result<RecorderPermissions> find_recorder_permissions(const std::vector<HelperRecordEvent>& events);
// {"microphone", "screenRecording"}.
Json serialize_recorder_permissions(const RecorderPermissions& p);

// What the page receives on a recording's channel.
namespace recorder_event {
struct Started {
  RecordingSource source = RecordingSource::Microphone;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint64_t bytes_per_second = 0;
};
struct Level {
  LevelMeter level;
  uint64_t elapsed_ms = 0;
  bool paused = false;
  bool dropping = false;
};
// The same records as the helper's lines (elapsed time here is the
// recorder's own, from the frame count).
using Paused = helper_event::Paused;
using Resumed = helper_event::Resumed;
using Warning = helper_event::Warning;
struct Stopped {
  uint64_t elapsed_ms = 0;
  uint64_t bytes = 0;
};
struct Failed {
  std::string message;
};
}  // namespace recorder_event

using RecorderEvent = std::variant<recorder_event::Started, recorder_event::Level, recorder_event::Paused,
                                   recorder_event::Resumed, recorder_event::Warning, recorder_event::Stopped,
                                   recorder_event::Failed>;

// {"rms","peak","clipped","meter","rmsDbfs","peakDbfs"}; floats shortest, not
// finite as null.
Json serialize_level_meter(const LevelMeter& m);
// The event with "type" first and its keys in their fixed order.
Json serialize_recorder_event(const RecorderEvent& e);

// Delivers one event to the page; a failure to deliver is dropped.
using RecorderEventSink = std::shared_ptr<std::function<void(const RecorderEvent&)>>;

}  // namespace bm::audio
