// Reading the helper's record lines and writing the page's recorder events.
#include "audio/recorder_protocol.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/child_process.h"
#include "core/text.h"
#include "core/utf8.h"

namespace bm::audio {

namespace {

// A whole number as an unsigned value; 0 when missing, fractional, negative
// or not a number.
uint64_t whole(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  // Unsigned is tested first because is_number_integer() is true for unsigned values as well. Read
  // as int64_t, a value above the signed range would come out negative and be turned into 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// Unlike whole(), this keeps a missing, negative or fractional value apart from a real 0, which
// the warning's silence length needs.
std::optional<uint64_t> opt_whole(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

float number_f32(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return static_cast<float>(it->get<double>());
}

std::optional<std::string> opt_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_or(const Json& o, const char* key, std::string_view fallback) {
  auto t = opt_text(o, key);
  return t ? *t : std::string(fallback);
}

// A missing, non-text or unfamiliar value becomes Unknown, so a new word from the helper does not
// make the whole permissions line unreadable.
MicrophoneAccess read_access(const Json& o) {
  auto t = opt_text(o, "microphone");
  if (!t) return MicrophoneAccess::Unknown;
  if (*t == "authorized") return MicrophoneAccess::Authorized;
  if (*t == "denied") return MicrophoneAccess::Denied;
  if (*t == "restricted") return MicrophoneAccess::Restricted;
  if (*t == "not-determined") return MicrophoneAccess::NotDetermined;
  return MicrophoneAccess::Unknown;
}

// A max that ignores a NaN operand.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// NaN is passed on as it is. In derive_level_meter it then fails every comparison, so it gets the
// -60 dB floor, a zero meter and no clipped mark.
float clamp01(float v) {
  if (std::isnan(v)) return v;
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

std::string_view to_text(RecordingSource s) {
  switch (s) {
    case RecordingSource::Microphone:
      return "microphone";
    case RecordingSource::SystemAudio:
      return "system-audio";
    case RecordingSource::Both:
      return "both";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "microphone";
}

// Takes the shorter "system" besides the spelling to_text writes. Missing or unfamiliar text falls
// back to the microphone and is not an error.
RecordingSource read_recording_source(const std::optional<std::string>& text) {
  if (!text) return RecordingSource::Microphone;
  if (*text == "system-audio" || *text == "system") return RecordingSource::SystemAudio;
  if (*text == "both") return RecordingSource::Both;
  return RecordingSource::Microphone;
}

std::string_view to_text(MicrophoneAccess a) {
  switch (a) {
    case MicrophoneAccess::Authorized:
      return "authorized";
    case MicrophoneAccess::Denied:
      return "denied";
    case MicrophoneAccess::Restricted:
      return "restricted";
    case MicrophoneAccess::NotDetermined:
      return "not-determined";
    case MicrophoneAccess::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Turns linear levels into decibels and a 0 to 1 meter spanning -60 to 0 dB. An rms of 0.1 gives
// 20 * log10(0.1) = -20 dB and a meter of 40 / 60, about 0.67. An rms of 0.0005 is about -66 dB,
// so it is raised to -60 and the meter reads 0.
LevelMeter derive_level_meter(float rms, float peak) {
  LevelMeter m;
  m.rms = clamp01(rms);
  m.peak = clamp01(peak);
  // Zero must not reach log10, which would give minus infinity; silence gets the floor directly.
  if (m.rms > 0) {
    m.rms_dbfs = max_ignoring_nan(20.0f * std::log10(m.rms), -60.0f);
    m.meter = std::clamp((m.rms_dbfs + 60.0f) / 60.0f, 0.0f, 1.0f);
  } else {
    m.rms_dbfs = -60.0f;
    m.meter = 0;
  }
  m.peak_dbfs = m.peak > 0 ? max_ignoring_nan(20.0f * std::log10(m.peak), -60.0f) : -60.0f;
  // Tested on the clamped peak, so an input of 1.4 becomes 1.0 and counts as clipped. The
  // threshold sits just under full scale, and 0.999 itself is included.
  m.clipped = m.peak >= 0.999f;
  return m;
}

// Only a non-object, a missing or unfamiliar type, or a devices line without its array yields
// nothing. Other missing or mistyped fields take defaults, so a record-started line without a
// sample rate still parses, with a rate of 0.
std::optional<HelperRecordEvent> parse_helper_record_event(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto type = opt_text(v, "type");
  if (!type) return std::nullopt;
  const std::string& t = *type;
  if (t == "record-started")
    return helper_event::Started{opt_text(v, "path"), static_cast<uint32_t>(whole(v, "sampleRate")),
                                 static_cast<uint16_t>(whole(v, "channels")), whole(v, "bytesPerSecond")};
  if (t == "level")
    return helper_event::Level{derive_level_meter(number_f32(v, "rms"), number_f32(v, "peak")),
                               whole(v, "frames"), whole(v, "elapsedMs"), flag(v, "paused")};
  if (t == "record-paused") return helper_event::Paused{whole(v, "elapsedMs")};
  if (t == "record-resumed") return helper_event::Resumed{whole(v, "elapsedMs")};
  if (t == "record-warning")
    return helper_event::Warning{text_or(v, "message", "the recorder reported a problem"),
                                 opt_whole(v, "silenceMs")};
  if (t == "record-stopped")
    return helper_event::Stopped{opt_text(v, "path"), whole(v, "frames"), whole(v, "elapsedMs"),
                                 whole(v, "bytes")};
  if (t == "record-permissions") return helper_event::Permissions{read_access(v), flag(v, "screenRecording")};
  if (t == "record-devices") {
    auto it = v.find("devices");
    if (it == v.end() || !it->is_array()) return std::nullopt;
    helper_event::Devices d;
    for (const Json& e : *it) {
      if (!e.is_object()) continue;
      auto uid = opt_text(e, "uid");
      auto name = opt_text(e, "name");
      // An entry lacking either text is skipped and the rest of the list is kept. If every entry
      // is skipped, the result is still a devices event with an empty list.
      if (!uid || !name) continue;
      d.devices.push_back({*uid, *name, flag(e, "default")});
    }
    return d;
  }
  if (t == "error") return helper_event::Error{text_or(v, "message", "the recorder failed without saying why")};
  return std::nullopt;
}

std::optional<HelperRecordEvent> parse_helper_record_line(std::string_view line) {
  auto value = parse_json_strict(trim_ascii_space(line));
  if (!value) return std::nullopt;
  return parse_helper_record_event(*value);
}

// Lines that do not parse are dropped silently, so other output mixed in with the events does no
// harm. The order of the events is kept.
std::vector<HelperRecordEvent> read_helper_record_lines(std::string_view text) {
  std::vector<HelperRecordEvent> events;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may have no newline. Then everything left is consumed; npos + 1 would wrap to
    // 0, remove nothing and loop forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (auto e = parse_helper_record_line(line)) events.push_back(std::move(*e));
  }
  return events;
}

// Runs one short helper command to its end and answers the events it printed. Callers get at least
// one event and never an error event, but must still look for the kind they asked for.
Result<std::vector<HelperRecordEvent>> run_recorder_query(const std::filesystem::path& helper,
                                                          std::string_view subcommand,
                                                          std::chrono::milliseconds limit) {
  ChildSpec spec;
  spec.program = helper.string();
  spec.args = {"record", std::string(subcommand)};
  spec.pass = child_desktop_variables();
  spec.stdin_mode = ChildStream::Null;
  ChildLimits limits;
  limits.timeout = limit;
  // The caps are 4 MiB for the answer and 64 KiB for diagnostics.
  limits.max_stdout_bytes = 4u << 20;
  limits.max_stderr_bytes = 64u << 10;
  limits.timeout_error = AppError::msg(fmt::format(
      "the recorder did not answer within {} seconds",
      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  BM_TRY(ChildOutput out, run_child(spec, {}, limits));
  auto events = read_helper_record_lines(utf8_replacing_invalid(out.stdout_text));
  // An error event anywhere in the output fails the whole query, even when usable events came
  // before it.
  for (const auto& e : events)
    if (const auto* err = std::get_if<helper_event::Error>(&e)) return fail(AppError::msg(err->message));
  if (events.empty())
    return fail(AppError::msg(fmt::format("the recorder returned nothing usable ({})",
                                          trim_ascii_space(utf8_replacing_invalid(out.stderr_text)))));
  return events;
}

// The first permissions event wins. Serves both the plain permissions query and the microphone
// request, whose answers have the same form.
Result<RecorderPermissions> find_recorder_permissions(const std::vector<HelperRecordEvent>& events) {
  for (const auto& e : events)
    if (const auto* p = std::get_if<helper_event::Permissions>(&e))
      return RecorderPermissions{p->microphone, p->screen_recording};
  return fail(AppError::msg("the recorder did not report its permissions"));
}

Json serialize_recorder_permissions(const RecorderPermissions& p) {
  Json o = Json::object();
  o["microphone"] = to_text(p.microphone);
  o["screenRecording"] = p.screen_recording;
  return o;
}

Json serialize_level_meter(const LevelMeter& m) {
  Json o = Json::object();
  o["rms"] = json_f32(m.rms);
  o["peak"] = json_f32(m.peak);
  o["clipped"] = m.clipped;
  o["meter"] = json_f32(m.meter);
  o["rmsDbfs"] = json_f32(m.rms_dbfs);
  o["peakDbfs"] = json_f32(m.peak_dbfs);
  return o;
}

// The type words and key names are what the page receives, and they differ from the helper's:
// "record-started" goes out as "started", for instance.
Json serialize_recorder_event(const RecorderEvent& e) {
  Json o = Json::object();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, recorder_event::Started>) {
          o["type"] = "started";
          o["source"] = to_text(ev.source);
          o["sampleRate"] = ev.sample_rate;
          o["channels"] = ev.channels;
          o["bytesPerSecond"] = ev.bytes_per_second;
        } else if constexpr (std::is_same_v<T, recorder_event::Level>) {
          o["type"] = "level";
          o["level"] = serialize_level_meter(ev.level);
          o["elapsedMs"] = ev.elapsed_ms;
          o["paused"] = ev.paused;
          o["dropping"] = ev.dropping;
        } else if constexpr (std::is_same_v<T, recorder_event::Paused>) {
          o["type"] = "paused";
          o["elapsedMs"] = ev.elapsed_ms;
        } else if constexpr (std::is_same_v<T, recorder_event::Resumed>) {
          o["type"] = "resumed";
          o["elapsedMs"] = ev.elapsed_ms;
        } else if constexpr (std::is_same_v<T, recorder_event::Warning>) {
          o["type"] = "warning";
          o["message"] = ev.message;
          o["silenceMs"] = json_opt(ev.silence_ms);
        } else if constexpr (std::is_same_v<T, recorder_event::Stopped>) {
          o["type"] = "stopped";
          o["elapsedMs"] = ev.elapsed_ms;
          o["bytes"] = ev.bytes;
        } else {
          o["type"] = "failed";
          o["message"] = ev.message;
        }
      },
      e);
  return o;
}

}  // namespace bm::audio
