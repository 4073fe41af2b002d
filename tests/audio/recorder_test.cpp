// The recorder session and its commands: the state table, the handshake and
// the stop against scripted helpers (time-out, error first, early end, a
// helper that ignores "stop", one that crashes, junk lines), the commands
// with BRINDLEMOOR_SIDECAR and the Quick Add boundary, and one recording by
// the real helper from a private PulseAudio server.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/recorder.h"
#include "audio/recorder_commands.h"
#include "store/folders.h"
#include "tests/audio/audio_archive.h"
#include "tests/audio/fake_recorder.h"
#include "tests/helper/audio_pulse_server.h"

namespace bm::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Collects what the page would receive.
struct PageEvents {
  // Events arrive while the test is polling, so both sides take this lock to touch the lines.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback holds a bare pointer to this object, which must therefore stay in place until the
  // recording has stopped sending.
  RecorderEventSink sink() {
    return std::make_shared<std::function<void(const RecorderEvent&)>>(
        [this](const RecorderEvent& e) {
          std::lock_guard lock(mu);
          lines.push_back(json_text(serialize_recorder_event(e)));
        });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Time is passed in as milliseconds with each event, so the arithmetic can be checked without a
// real clock. The call changes the state and returns the event meant for the page, or nothing when
// there is none, as for a permissions answer.
TEST(RecorderState, HelperEventsMoveTheClock) {
  RecordingState s;
  s.running_since = 1000;
  s.started_at = 1000;
  // 48 kHz keeps the times set when the helper was started.
  apply_helper_event(s, helper_event::Started{std::nullopt, 48000, 1, 96000}, 1300);
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.started_at, 1000);
  EXPECT_EQ(s.running_since, 1000);

  // A level with paused true closes the run; its frames still count.
  apply_helper_event(s, helper_event::Level{derive_level_meter(0.1f, 0.2f), 48000, 0, true}, 2000);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.running_total, 1000);
  // Elapsed time is counted from audio, not from the clock: 48000 frames at 48000 a second are
  // 1000 ms.
  EXPECT_EQ(s.elapsed_ms(), 1000u);
  auto paused_level = apply_helper_event(s, helper_event::Level{{}, 48000, 0, true}, 9000);
  EXPECT_FALSE(std::get<recorder_event::Level>(*paused_level).dropping) << "never dropping while paused";
  apply_helper_event(s, helper_event::Level{{}, 48000, 0, false}, 3000);
  EXPECT_TRUE(s.running);
  // The pause runs from 2000, when the first paused level closed the run, to 3000; the repeated
  // one at 9000 did not restart it.
  EXPECT_EQ(s.paused_total, 1000);
  EXPECT_EQ(s.running_since, 3000);
  // Running: 1000 ms of runs before, 1501 ms now, 1000 ms of audio.
  EXPECT_FALSE(s.dropping(4500));
  // Running time may lead the audio by 1500 ms before it counts as dropping. At 4500 the lead is
  // 1000 + 1500 - 1000 = 1500, still allowed; one millisecond later it is over.
  EXPECT_TRUE(s.dropping(4501));
  auto level = apply_helper_event(s, helper_event::Level{{}, 48000, 0, false}, 4501);
  EXPECT_TRUE(std::get<recorder_event::Level>(*level).dropping);

  apply_helper_event(s, helper_event::Paused{}, 5000);
  EXPECT_EQ(s.level, LevelMeter{});
  EXPECT_TRUE(s.paused);
  apply_helper_event(s, helper_event::Resumed{}, 5500);
  EXPECT_EQ(s.paused_total, 1500);

  // One warning more than the list holds: the oldest, w1, is pushed out and the order of the rest
  // stays.
  for (int i = 1; i <= 21; ++i) apply_helper_event(s, helper_event::Warning{"w" + std::to_string(i), {}}, 6000);
  ASSERT_EQ(s.warnings.size(), 20u);
  EXPECT_EQ(s.warnings.front(), "w2");
  EXPECT_EQ(s.warnings.back(), "w21");

  // 44.1 kHz restarts the clock at the moment it is reported.
  RecordingState t;
  t.frames = 10;
  apply_helper_event(t, helper_event::Started{std::nullopt, 44100, 1, 88200}, 7000);
  EXPECT_EQ(t.started_at, 7000);
  EXPECT_EQ(t.frames, 0u);
  apply_helper_event(t, helper_event::Level{{}, 44100, 0, false}, 7100);
  // The reported rate is the divisor, so 44100 frames make exactly one second.
  EXPECT_EQ(t.elapsed_ms(), 1000u);
  EXPECT_FALSE(apply_helper_event(t, helper_event::Permissions{}, 7200));
}

class RecorderSession : public AudioArchive {
 protected:
  // Each call writes a script under a new number, so a loop cannot overwrite one that an earlier
  // helper is still running. An empty permissions text keeps the default answer of the fake.
  fs::path helper(const std::string& start, const std::string& permissions = {}) {
    FakeRecorderScript script;
    script.start = start;
    if (!permissions.empty()) script.permissions = permissions;
    return write_fake_recorder(tmp_.path(), script, "fake-" + std::to_string(++scripts_));
  }
  std::unique_ptr<Recorder> recorder(const fs::path& helper_path) {
    RecorderTimings t;
    t.start_answer = 2s;
    t.stop_grace = 2s;
    return std::make_unique<Recorder>(helper_path, tmp_ / "recordings", t);
  }
  // A missing folder sets the error code and counts as 0 files, which is as good as an empty one
  // for these tests.
  size_t files() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tmp_ / "recordings", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  int scripts_ = 0;
};

// Only a start event answers the handshake. A warning followed by silence times out like plain
// silence, junk and unknown types are passed over, and an exit before the answer has its own text.
// Each failure must also leave no file and bring the status back to idle.
TEST_F(RecorderSession, HandshakeFailuresLeaveNothingBehind) {
  struct Case {
    std::string start;
    std::string error;
  };
  const Case cases[] = {
      {"wav_header\nsleep 30", "The recorder did not start. Nothing was recorded."},
      {"wav_header\necho '{\"type\":\"error\",\"message\":\"no input device\"}'\nexit 1", "no input device"},
      {"wav_header\nexit 0", "The recorder stopped before it started."},
      {"wav_header\necho '{\"type\":\"record-warning\",\"message\":\"quiet\"}'\nsleep 30",
       "The recorder did not start. Nothing was recorded."},
      {"wav_header\necho junk\necho '{\"type\":\"mystery\"}'\nexit 0", "The recorder stopped before it started."},
  };
  for (const auto& c : cases) {
    auto r = recorder(helper(c.start));
    auto started = std::chrono::steady_clock::now();
    auto path = r->start_recording({});
    ASSERT_FALSE(path) << c.start;
    EXPECT_EQ(path.error().message(), c.error) << c.start;
    // The limit for the answer is 2 s and the silent scripts sleep for 30, so 20 s separates a
    // kill from a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the helper was killed, not waited for";
    EXPECT_EQ(files(), 0u) << c.start;
    EXPECT_EQ(json_text(r->status()), json_text(idle_recorder_status()));
  }
}

// Each source needs only what it uses: with the microphone denied, system audio still records, and
// without a monitor of the output the microphone does.
TEST_F(RecorderSession, PermissionsDecideWhatMayStart) {
  struct Case {
    std::string permissions;
    RecordingSource source;
    std::string error;
  };
  const std::string mic_denied = R"(echo '{"type":"record-permissions","microphone":"denied","screenRecording":true}')";
  const std::string no_screen = R"(echo '{"type":"record-permissions","microphone":"authorized","screenRecording":false}')";
  const std::string no_server = R"(echo '{"type":"record-permissions","microphone":"unknown","screenRecording":false}')";
  const std::string undetermined = R"(echo '{"type":"record-permissions","microphone":"not-determined","screenRecording":false}')";
  // An unknown microphone together with no screen recording is read as a missing sound server, for
  // either source tried. With Both and two obstacles, the microphone's is the one reported, as the
  // undetermined case shows.
  const Case cases[] = {
      {mic_denied, RecordingSource::Microphone,
       "Microphone access is off. Check that PulseAudio or PipeWire lets Brindlemoor record from the microphone, "
       "then try again."},
      {mic_denied, RecordingSource::SystemAudio, ""},
      {no_screen, RecordingSource::Microphone, ""},
      {no_screen, RecordingSource::Both,
       "System audio cannot be captured: the sound server offers no monitor of the default output. Choose an output "
       "device in the sound settings (PulseAudio or PipeWire), then try again."},
      {no_server, RecordingSource::Microphone, std::string(kNoSoundServerText)},
      {no_server, RecordingSource::SystemAudio, std::string(kNoSoundServerText)},
      {undetermined, RecordingSource::Both, "Brindlemoor has not asked for the microphone yet."},
      {R"(echo '{"type":"record-permissions","microphone":"restricted"}')", RecordingSource::Microphone,
       "Microphone access is blocked by a device policy. Recording from a microphone is not available on this computer."},
  };
  for (const auto& c : cases) {
    auto r = recorder(helper(recording_of(9600), c.permissions));
    auto path = r->start_recording({.source = c.source});
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_TRUE(r->stop_recording());
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), c.error);
    }
  }
}

TEST_F(RecorderSession, StartThenStopRepairsTheFile) {
  // The stream carries 96000 bytes a second, 48000 samples of two bytes, so this script records
  // 1000 ms. The finished file is 44 bytes longer for its WAV header.
  auto r = recorder(helper(recording_of(96000)));
  PageEvents page;
  auto path = r->start_recording({.source = RecordingSource::Both, .title = "Call", .sink = page.sink()});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->filename().string().starts_with("rec-"));
  // The refusal must not disturb the running session; the title and length checked after the stop
  // are still those of the first start.
  auto second = r->start_recording({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "A recording is already running.");
  Json status = r->status();
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["source"], "both");

  auto done = r->stop_recording();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->title, "Call");
  EXPECT_EQ(done->duration_ms, 1000);
  EXPECT_EQ(done->bytes, 96044u);
  EXPECT_EQ(fs::file_size(*path), 96044u);
  auto lines = page.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"type":"started","source":"both","sampleRate":48000,"channels":1,"bytesPerSecond":96000})");
  EXPECT_EQ(lines[1], R"({"type":"stopped","elapsedMs":1000,"bytes":96044})");
  EXPECT_EQ(json_text(r->status()), json_text(idle_recorder_status()));
  auto again = r->stop_recording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Nothing is recording.");
}

TEST_F(RecorderSession, PauseAndDroppingReachThePage) {
  // The wall clock reads 0 at the start and 5 s at every event after it,
  // while the helper reports no audio at all: audio is being lost.
  auto calls = std::make_shared<std::atomic<int>>(0);
  RecorderTimings t;
  t.start_answer = 5s;
  // 5000 ms of running time against 0 ms of audio is far past the 1500 ms allowed, so the first
  // level must report dropping. The level sent during the pause still has no audio behind it and
  // must not.
  Recorder r(helper(std::string("wav_header\n") + kStartedLine +
                    "\necho '{\"type\":\"level\",\"rms\":0.5,\"peak\":0.5,\"frames\":0,\"paused\":false}'"
                    "\necho '{\"type\":\"record-paused\",\"elapsedMs\":0}'"
                    "\necho '{\"type\":\"level\",\"rms\":0.5,\"peak\":0.5,\"frames\":0,\"paused\":true}'"
                    "\nwait_stop"),
             tmp_ / "recordings", t, [calls] { return calls->fetch_add(1) == 0 ? int64_t(0) : int64_t(5000); });
  PageEvents page;
  ASSERT_TRUE(r.start_recording({.sink = page.sink()}));
  std::vector<std::string> lines;
  // Events come from the helper's process in their own time; wait at most 200 * 25 ms = 5 s for
  // all four.
  for (int i = 0; i < 200 && lines.size() < 4; ++i) {
    lines = page.get();
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(R"("elapsedMs":0,"paused":false,"dropping":true})"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"type":"paused","elapsedMs":0})");
  EXPECT_NE(lines[3].find(R"("paused":true,"dropping":false})"), std::string::npos) << lines[3];
  Json status = r.status();
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["dropping"], false);
  // The pause event cleared the meter; this value comes from the level that followed it.
  EXPECT_EQ(status["level"]["rms"], 0.5) << "a level while paused still shows";
  ASSERT_TRUE(r.stop_recording());
}

// The reader has to discard a huge line without failing or taking it for the answer. The script
// has already run wav_header, so that call is cut from the front of recording_of to keep it from
// running twice.
TEST_F(RecorderSession, AJunkLineOfMegabytesBeforeTheAnswerIsSkipped) {
  // Three megabytes without a line feed, then the real answer.
  auto r = recorder(helper(std::string("wav_header\nhead -c 3000000 /dev/zero | tr '\\0' x\necho\n") +
                           recording_of(9600).substr(std::string("wav_header\n").size())));
  auto path = r->start_recording({});
  ASSERT_TRUE(path) << path.error().message();
  auto done = r->stop_recording();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->duration_ms, 100);
}

// The script ignores the polite signals and never looks for a stop, so after the 2 s grace only
// SIGKILL can end it. It has written 96001 bytes, which leaves half of a two-byte sample at the
// end.
TEST_F(RecorderSession, AHelperThatIgnoresStopIsKilledAndItsAudioKept) {
  auto r = recorder(helper(std::string("wav_header\n") + kStartedLine +
                           "\nsamples 96001\ntrap '' TERM INT HUP\nwhile true; do sleep 1; done"));
  ASSERT_TRUE(r->start_recording({}));
  auto done = r->stop_recording();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->duration_ms, 1000);
  EXPECT_EQ(fs::file_size(done->path), 96044u) << "the odd byte cut, the header repaired";
}

// The helper kills itself with no closing event, after 48000 bytes, which is 500 ms. The session
// then stays occupied: a new start is refused until stop_recording has handed over what was
// captured.
TEST_F(RecorderSession, ACrashMidRecordingIsReportedAndItsAudioKept) {
  // Junk, an unknown type and a bare line between real events change nothing.
  auto r = recorder(helper(std::string("wav_header\n") + kStartedLine +
                           "\necho 'not json'\necho '{\"type\":\"mystery\"}'\n"
                           "echo '{\"type\":\"level\",\"rms\":0.1,\"peak\":0.2,\"frames\":24000,\"paused\":false}'\n"
                           "samples 48000\nkill -9 $$"));
  PageEvents page;
  ASSERT_TRUE(r->start_recording({.sink = page.sink()}));
  Json status;
  // The crash is noticed in the background, so poll for up to 5 s until the status shows an error.
  for (int i = 0; i < 200; ++i) {
    status = r->status();
    if (!status["error"].is_null()) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status["recording"], false);
  EXPECT_EQ(status["error"], "The recorder stopped unexpectedly. What was captured is kept.");
  EXPECT_EQ(status["elapsedMs"], 500);
  EXPECT_EQ(page.get().size(), 2u) << "started and one level; the end itself sends nothing";
  auto second = r->start_recording({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "A recording is already running.");
  auto done = r->stop_recording();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->duration_ms, 500);
}

// The commands through the recorder slot, as the program runs them.
class RecorderCommands : public RecorderSession {
 protected:
  // Points the program's own folders into the temporary directory; the commands find the
  // recordings folder themselves, unlike the tests above, which pass one.
  void SetUp() override {
    RecorderSession::SetUp();
    ::setenv("BRINDLEMOOR_HOME", (tmp_ / "home").c_str(), 1);
  }
  // The environment belongs to the whole process, so a value left set would carry over into the
  // next test. The sidecar is cleared here although it is the tests that set it.
  void TearDown() override {
    ::unsetenv("BRINDLEMOOR_HOME");
    ::unsetenv("BRINDLEMOOR_SIDECAR");
    RecorderSession::TearDown();
  }
  RecorderArchive archive() { return {*db_, media_}; }
};

// The slot is built before the variable is set, and the same slot first fails and then works. The
// sidecar path must therefore be looked up again after a failure and not remembered from it.
TEST_F(RecorderCommands, AWrongSidecarIsNamedAndACorrectedOneWorksWithoutRestart) {
  RecorderSlot slot({.start_answer = 5s, .stop_grace = 5s});
  fs::path missing = tmp_ / "no-such-helper";
  ::setenv("BRINDLEMOOR_SIDECAR", missing.c_str(), 1);
  auto status = recorder_status(slot);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "not found: sidecar at " + missing.string());
  auto devices = recorder_devices(slot);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "not found: sidecar at " + missing.string());

  ::setenv("BRINDLEMOOR_SIDECAR", helper(recording_of(0)).c_str(), 1);
  auto idle = recorder_status(slot);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_EQ(json_text(*idle), json_text(idle_recorder_status()));
  auto listed = recorder_devices(slot);
  ASSERT_TRUE(listed);
  EXPECT_EQ(json_text(*listed), R"([{"uid":"mic-1","name":"Desk mic","isDefault":true}])");
  auto perms = recorder_permissions(slot);
  ASSERT_TRUE(perms);
  EXPECT_EQ(json_text(*perms), R"({"microphone":"authorized","screenRecording":true})");

  // Nothing captured: null, no file, no note.
  ASSERT_TRUE(recorder_start(slot, std::nullopt, std::nullopt, std::nullopt, nullptr));
  // recording_of(0) writes no samples, and a stop without audio succeeds with null instead of
  // failing.
  auto stopped = recorder_stop(slot, archive());
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->is_null());
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id='recorder'"), 0);
}

TEST_F(RecorderCommands, QuickAddFilesClipsOfAtMostAMinute) {
  struct Case {
    uint64_t bytes;
    bool clip;
  };
  // 5760000 bytes at 96000 a second are 60 s, which still counts as a clip. Another 96 bytes add 1
  // ms and make it an ordinary note.
  for (const Case& c : {Case{5'760'000, true}, Case{5'760'096, false}}) {
    ::setenv("BRINDLEMOOR_SIDECAR", helper(recording_of(c.bytes)).c_str(), 1);
    RecorderSlot slot({.start_answer = 5s, .stop_grace = 5s});
    ASSERT_TRUE(clip_recorder_start(slot, "system", std::nullopt, nullptr));
    auto stopped = quick_add_recorder_stop(slot, archive());
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ((*stopped)["isClip"], c.clip);
    EXPECT_EQ((*stopped)["durationMs"], c.clip ? 60000 : 60001);
    std::string doc = (*stopped)["docId"];
    EXPECT_EQ(count("SELECT count(*) FROM folder_documents WHERE folder_id='system-clips' AND doc_id='" + doc + "'"),
              c.clip ? 1 : 0);
    // Both lengths are queued for transcription; only the clip is also filed in the clips folder.
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind='transcribe' AND doc_id='" + doc + "'"), 1);
  }
}

TEST_F(RecorderCommands, CancelKeepsNothing) {
  ::setenv("BRINDLEMOOR_SIDECAR", helper(recording_of(96000)).c_str(), 1);
  RecorderSlot slot({.start_answer = 5s, .stop_grace = 5s});
  ASSERT_TRUE(recorder_start(slot, "mic", std::nullopt, "Draft", nullptr));
  ASSERT_TRUE(recorder_cancel(slot));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id='recorder'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  size_t left = 0;
  // Without an error code the iterator throws when the folder is missing, so this also proves that
  // the folder had been created.
  for (auto& e : fs::directory_iterator(tmp_ / "home" / ".local/share/com.brindlemoor/recordings")) (void)e, ++left;
  EXPECT_EQ(left, 0u);
}

TEST_F(RecorderCommands, TheRealHelperRecordsANoteFromThePrivateSoundServer) {
  helper::testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  ::setenv("PULSE_SERVER", pulse.env()[0].second->c_str(), 1);
  ::setenv("BRINDLEMOOR_SIDECAR", helper::testing::helper_path().c_str(), 1);
  RecorderSlot slot;
  PageEvents page;
  // A microphone that is not plugged in: the default one records instead.
  auto started = recorder_start(slot, std::nullopt, "unplugged-mic", "Tone", page.sink());
  ASSERT_TRUE(started) << started.error().message();
  Json status;
  // Waits up to 400 * 25 ms = 10 s for 700 ms of real audio; the note's duration is held to the
  // same figure below.
  for (int i = 0; i < 400; ++i) {
    status = *recorder_status(slot);
    if (status["elapsedMs"].get<int64_t>() >= 700) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status["recording"], true) << json_text(status);
  auto stopped = recorder_stop(slot, archive());
  ::unsetenv("PULSE_SERVER");
  ASSERT_TRUE(stopped) << stopped.error().message();
  ASSERT_TRUE(stopped->is_string());
  // An ordinary stop returns just the document id, where the Quick Add stop returns an object.
  std::string doc = *stopped;
  EXPECT_EQ(*text("SELECT status FROM documents WHERE id='" + doc + "'"), "queued");
  EXPECT_GE(*number("SELECT duration_ms FROM documents WHERE id='" + doc + "'"), 700);
  EXPECT_EQ(*text("SELECT title FROM documents WHERE id='" + doc + "'"), "Tone");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind='transcribe' AND state='queued' AND priority=10 AND doc_id='" +
                  doc + "'"),
            1);
  auto lines = page.get();
  ASSERT_FALSE(lines.empty());
  // Level events vary in number from run to run, so only the first and last lines have fixed
  // places, and the warning is counted wherever it falls.
  EXPECT_TRUE(lines.front().starts_with(R"({"type":"started","source":"microphone","sampleRate":48000)")) << lines.front();
  EXPECT_TRUE(lines.back().starts_with(R"({"type":"stopped")")) << lines.back();
  EXPECT_EQ(std::ranges::count(lines, std::string(R"({"type":"warning","message":"input device unplugged-mic is not )"
                                                   R"(connected. Recording from the system default instead.",)"
                                                   R"("silenceMs":null})")),
            1)
      << ::testing::PrintToString(lines);
}

TEST_F(RecorderCommands, WithoutASoundServerTheRealHelperSaysSo) {
  ::setenv("PULSE_SERVER", ("unix:" + (tmp_ / "nothing-listens-here").string()).c_str(), 1);
  ::setenv("BRINDLEMOOR_SIDECAR", helper::testing::helper_path().c_str(), 1);
  RecorderSlot slot;
  // Both calls run before the checks and before PULSE_SERVER is cleared, because a failed ASSERT
  // leaves the function at once and TearDown does not clear that variable.
  auto started = recorder_start(slot, std::nullopt, std::nullopt, std::nullopt, {});
  auto devices = recorder_devices(slot);
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), kNoSoundServerText);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), kNoSoundServerText);
}

}  // namespace
}  // namespace bm::audio
