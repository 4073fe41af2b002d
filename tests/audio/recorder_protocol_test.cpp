// The helper's record lines read with their defaults, the level meter, the
// page's event JSON, and the one-shot queries against scripted helpers
// (stderr only, an error after permissions, one that never ends).
#include <gtest/gtest.h>

#include "audio/recorder.h"
#include "audio/recorder_protocol.h"
#include "tests/audio/fake_recorder.h"
#include "tests/helper/helper_harness.h"

namespace bm::audio {
namespace {

using helper::testing::TempDir;
using namespace testing;

// A line that does not parse is reported with its text and yields a default event, so the check
// goes on without reading an empty optional. std::get in the caller then throws if that event is
// of another type, which ends the test.
HelperRecordEvent parse(const std::string& line) {
  auto e = parse_helper_record_line(line);
  EXPECT_TRUE(e.has_value()) << line;
  return e ? *e : HelperRecordEvent{};
}

TEST(RecorderProtocol, LinesReadWithTheirDefaults) {
  // The numbers are clamped to 0..1 first: 2.0 becomes 1 and -1 becomes 0, whose level rests on
  // the -60 dB floor. Clipping is worked out from the peak, so the helper's own "clipped" value of
  // true has no effect.
  auto level = std::get<helper_event::Level>(parse(R"({"type":"level","rms":2.0,"peak":-1,"clipped":true})"));
  EXPECT_EQ(level.meter.rms, 1.0f);
  EXPECT_EQ(level.meter.rms_dbfs, 0.0f);
  EXPECT_EQ(level.meter.meter, 1.0f);
  EXPECT_EQ(level.meter.peak, 0.0f);
  EXPECT_EQ(level.meter.peak_dbfs, -60.0f);
  EXPECT_FALSE(level.meter.clipped);

  // A word where a boolean belongs reads as false, and an unfamiliar microphone state reads as
  // Unknown instead of failing the line.
  auto perms = std::get<helper_event::Permissions>(
      parse(R"({"type":"record-permissions","microphone":"authorized","screenRecording":"yes"})"));
  EXPECT_EQ(perms.microphone, MicrophoneAccess::Authorized);
  EXPECT_FALSE(perms.screen_recording);
  EXPECT_EQ(std::get<helper_event::Permissions>(parse(R"({"type":"record-permissions","microphone":"maybe"})"))
                .microphone,
            MicrophoneAccess::Unknown);

  // Entries without a uid are skipped one by one, but a line with no device list at all is not an
  // event.
  auto devices = std::get<helper_event::Devices>(parse(
      R"({"type":"record-devices","devices":[{"uid":"a","name":"A","default":true},{"name":"B"},"junk"]})"));
  ASSERT_EQ(devices.devices.size(), 1u);
  EXPECT_EQ(devices.devices[0], (InputDevice{"a", "A", true}));
  EXPECT_FALSE(parse_helper_record_line(R"({"type":"record-devices"})"));

  EXPECT_EQ(std::get<helper_event::Error>(parse(R"({"type":"error"})")).message,
            "the recorder failed without saying why");
  // An optional number that is not whole is left empty, unlike the number fields of the start
  // event below, which fall back to 0.
  auto warning = std::get<helper_event::Warning>(parse(R"({"type":"record-warning","silenceMs":2.5})"));
  EXPECT_EQ(warning.message, "the recorder reported a problem");
  EXPECT_FALSE(warning.silence_ms);

  // Whole-number fields: fractions, negatives and other types read as 0.
  auto started = std::get<helper_event::Started>(
      parse(R"({"type":"record-started","sampleRate":44100.5,"channels":-1,"bytesPerSecond":"96000","path":7})"));
  EXPECT_EQ(started.sample_rate, 0u);
  EXPECT_EQ(started.channels, 0u);
  EXPECT_EQ(started.bytes_per_second, 0u);
  EXPECT_FALSE(started.path);

  for (const char* junk : {"", "not json", "[1,2]", R"({"type":7})", R"({"type":"mystery"})", R"({"no":"type"})"})
    EXPECT_FALSE(parse_helper_record_line(junk)) << junk;
}

TEST(RecorderProtocol, LevelMeterOnItsSixtyDecibelScale) {
  struct Case {
    float rms, peak;
    float rms_dbfs, meter;
    bool clipped;
  };
  // The meter is (dBFS + 60) / 60. An rms of 0.1 is 20 * log10(0.1) = -20 dB, which gives 40 / 60
  // = 2/3. An rms of 0 has no finite logarithm and must land on the floor. The two high peaks
  // bracket the clipping threshold, which lies between 0.998 and 0.9995.
  const Case cases[] = {
      {0.001f, 0.9995f, -60.0f, 0.0f, true},
      {0.1f, 0.998f, -20.0f, 2.0f / 3.0f, false},
      {0.0f, 0.0f, -60.0f, 0.0f, false},
  };
  for (const auto& c : cases) {
    LevelMeter m = derive_level_meter(c.rms, c.peak);
    EXPECT_NEAR(m.rms_dbfs, c.rms_dbfs, 1e-4) << c.rms;
    EXPECT_NEAR(m.meter, c.meter, 1e-6) << c.rms;
    EXPECT_EQ(m.clipped, c.clipped) << c.peak;
  }
}

TEST(RecorderProtocol, EventsAsThePageReadsThem) {
  EXPECT_EQ(json_text(serialize_recorder_event(recorder_event::Warning{"quiet", std::nullopt})),
            R"({"type":"warning","message":"quiet","silenceMs":null})");
  EXPECT_EQ(json_text(serialize_recorder_event(
                recorder_event::Started{RecordingSource::SystemAudio, 48000, 1, 96000})),
            R"({"type":"started","source":"system-audio","sampleRate":48000,"channels":1,"bytesPerSecond":96000})");
  // Keys are collected in the order they are written, so adding, renaming or moving a field fails
  // here as it does in the full-text comparisons.
  Json level = serialize_recorder_event(recorder_event::Level{derive_level_meter(0.5f, 1.0f), 1500, false, true});
  std::vector<std::string> keys, meter_keys;
  for (const auto& [k, v] : level.items()) keys.push_back(k);
  for (const auto& [k, v] : level["level"].items()) meter_keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "level", "elapsedMs", "paused", "dropping"}));
  EXPECT_EQ(meter_keys, (std::vector<std::string>{"rms", "peak", "clipped", "meter", "rmsDbfs", "peakDbfs"}));
  EXPECT_EQ(json_text(level["level"]["rms"]), "0.5");
  EXPECT_EQ(level["level"]["clipped"], true);
  EXPECT_EQ(level["elapsedMs"], 1500);
  EXPECT_EQ(level["dropping"], true);
  EXPECT_EQ(json_text(serialize_recorder_event(recorder_event::Stopped{1000, 96044})),
            R"({"type":"stopped","elapsedMs":1000,"bytes":96044})");
  EXPECT_EQ(json_text(serialize_recorder_event(recorder_event::Failed{"gone"})), R"({"type":"failed","message":"gone"})");
}

TEST(RecorderProtocol, QueriesOfScriptedHelpers) {
  TempDir dir;
  struct Case {
    std::string permissions;
    std::string error;  // empty: succeeds
  };
  // In order: only stderr output, which is quoted in the error; an error event, which wins over
  // the permissions before it; output with no permissions event; and a junk line ahead of a usable
  // answer.
  const Case cases[] = {
      {R"(echo 'the sound server is gone' >&2)", "the recorder returned nothing usable (the sound server is gone)"},
      {R"(echo '{"type":"record-permissions","microphone":"denied"}'; echo '{"type":"error","message":"busy"}')",
       "busy"},
      {R"(echo junk; echo '{"type":"record-devices","devices":[]}')", "the recorder did not report its permissions"},
      {R"(printf 'x\xff\n{"type":"record-permissions","microphone":"denied","screenRecording":true}\n')", ""},
  };
  for (const auto& c : cases) {
    FakeRecorderScript script;
    script.permissions = c.permissions;
    auto helper = write_fake_recorder(dir.path(), script);
    auto events = run_recorder_query(helper, "permissions");
    // Either step can fail, the run of the helper or the search through its events, and one result
    // carries both so that a case need only name the text.
    Result<RecorderPermissions> perms = events ? find_recorder_permissions(*events)
                                               : Result<RecorderPermissions>(std::unexpected(events.error()));
    if (c.error.empty()) {
      ASSERT_TRUE(perms) << perms.error().message();
      EXPECT_EQ(json_text(serialize_recorder_permissions(*perms)), R"({"microphone":"denied","screenRecording":true})");
    } else {
      ASSERT_FALSE(perms) << c.permissions;
      EXPECT_EQ(perms.error().message(), c.error);
    }
  }
  auto missing = run_recorder_query(dir.path() / "nothing-here", "permissions");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io)) << missing.error().debug_string();
}

TEST(RecorderProtocol, AQueryThatNeverEndsIsKilledWithItsText) {
  TempDir dir;
  FakeRecorderScript script;
  // The shell waits on a background sleep that inherits its output. Killing the shell alone would
  // leave the sleep holding the pipe, and a reader waiting for its end could hang for ten minutes.
  script.permissions = "sleep 600 & wait";
  auto helper = write_fake_recorder(dir.path(), script);
  auto started = std::chrono::steady_clock::now();
  auto events = run_recorder_query(helper, "permissions", std::chrono::seconds(1));
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "the recorder did not answer within 1 seconds");
  // The sleeping grandchild went with it: nothing kept the output open.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace bm::audio
