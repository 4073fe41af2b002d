// "record" end to end: the real helper against a private PulseAudio server,
// steered through its standard input and read line by line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/helper/audio_pulse_server.h"
#include "tests/helper/full_disk.h"
#include "helper/record_session.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoServer =
    "No sound server answered, so nothing can be recorded. Start PulseAudio or PipeWire, then "
    "try again.";

// One running "record start", its lines kept in order as they are read.
class Recording {
 public:
  Recording(const PulseServer& server, const std::string& path, std::vector<std::string> extra = {},
            std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
            std::vector<std::string> wrapper = {})
      : path_(path) {
    ChildSpec spec;
    spec.program = helper_path();
    spec.args = {"record", "start", "--out", path};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    if (!wrapper.empty()) {  // a program that runs the helper
      spec.args.insert(spec.args.begin(), spec.program);
      spec.args.insert(spec.args.begin(), wrapper.begin() + 1, wrapper.end());
      spec.program = wrapper[0];
    }
    spec.env = server.env();
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_.emplace(std::move(*child));
  }

  // The next line, or null at end of output or after 30 s.
  Json next() {
    if (!child_) return nullptr;
    auto line = child_->read_line(30s);
    if (!line || !*line) return nullptr;
    auto parsed = parse_json_strict(**line);
    EXPECT_TRUE(parsed) << **line;
    Json j = parsed ? *parsed : Json(**line);
    lines_.push_back(j);
    return j;
  }
  // Reads up to and including the next line of `type`; null when none came.
  Json until(std::string_view type) {
    for (Json j = next(); !j.is_null(); j = next()) {
      if (j.value("type", "") == type) return j;
    }
    ADD_FAILURE() << "no " << type << " line; saw " << lines_.size() << " lines";
    return nullptr;
  }
  // The next `n` level lines.
  std::vector<Json> levels(int n) {
    std::vector<Json> out;
    while (int(out.size()) < n) {
      Json j = until("level");
      if (j.is_null()) break;
      out.push_back(j);
    }
    return out;
  }
  void send(std::string_view line) {
    ASSERT_TRUE(child_->write_stdin(std::string(line) + "\n", 5s));
  }
  void close_input() { child_->close_stdin(); }
  void signal(int sig) { child_->kill(sig); }
  // Reads the rest of the output and the exit status.
  std::optional<int> finish() {
    while (!next().is_null()) {
    }
    auto exit = child_->wait(10s);
    EXPECT_TRUE(exit);
    return exit ? exit->code : std::nullopt;
  }
  std::vector<Json> of_type(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& j : lines_) {
      if (j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
  std::string stderr_text() const { return child_ ? child_->stderr_text() : ""; }
  const std::string& path() const { return path_; }
  const std::vector<Json>& lines() const { return lines_; }

 private:
  std::string path_;
  std::optional<ChildProcess> child_;
  std::vector<Json> lines_;
};

// Checks the stopped line against the file on disk and returns the file.
WavFile expect_finished_file(const Json& stopped, const std::string& path);

// Every recording test gets a private server; start() runs "record start" and
// waits for its started line.
class RecordSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  std::unique_ptr<Recording> start(
      const std::string& name, std::vector<std::string> extra = {},
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    auto rec = std::make_unique<Recording>(server_, server_.dir().file(name), std::move(extra),
                                           std::move(env));
    EXPECT_FALSE(rec->until("record-started").is_null());
    return rec;
  }
  // Sends "stop", expects a clean end and returns the finished file.
  WavFile stop(Recording& rec) {
    rec.send("stop");
    Json stopped = rec.until("record-stopped");
    EXPECT_EQ(rec.finish(), 0);
    EXPECT_EQ(rec.of_type("record-stopped").size(), 1u);
    return expect_finished_file(stopped, rec.path());
  }
  PulseServer server_;
};

WavFile expect_finished_file(const Json& stopped, const std::string& path) {
  EXPECT_EQ(stopped.value("path", ""), path);
  int64_t frames = stopped.value("frames", int64_t(-1));
  EXPECT_EQ(stopped.value("bytes", int64_t(-1)), frames * 2 + 44);
  EXPECT_EQ(stopped.value("elapsedMs", int64_t(-1)), frames * 1000 / 48000);
  EXPECT_EQ(stopped.value("sampleRate", 0), 48000);
  EXPECT_EQ(stopped.value("channels", 0), 1);
  WavFile w = read_wav(path);
  EXPECT_EQ(int64_t(w.samples.size()), frames);
  EXPECT_EQ(int64_t(w.data_size), frames * 2);
  EXPECT_EQ(int64_t(w.riff_size), frames * 2 + 36);
  EXPECT_EQ(w.sample_rate, 48000u);
  EXPECT_EQ(w.channels, 1);
  return w;
}

TEST(RecordCommandTest, UsageAndOptionErrors) {
  TempDir dir;
  const std::string start_usage =
      "usage: record start --out <path.wav> [--input mic|system|both] [--device <uid>]";
  const std::string bad_input = "--input must be one of mic, system, both";
  const std::string missing = dir.file("no/such/folder/x.wav");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"record"}, "usage: record <permissions|request-microphone|devices|start>"},
      {{"record", "Start"}, "unknown record subcommand: Start"},
      {{"record", "start"}, start_usage},
      {{"record", "start", "--out"}, start_usage},
      {{"record", "start", "--input", "mic"}, start_usage},
      {{"record", "start", "--out", "a.wav", "--input"}, bad_input},
      {{"record", "start", "--out", "a.wav", "--input", "MIC"}, bad_input},
      {{"record", "start", "--out", "a.wav", "stray"}, "unknown option: stray"},
      {{"record", "start", "--out", "a.wav", "--dev", "x"}, "unknown option: --dev"},
      {{"record", "start", "--out", missing}, "could not create " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    HelperCall call;
    call.args = c.args;
    call.cwd = dir.path().string();
    expect_fatal(run_helper(call), c.message);
  }
}

TEST(RecordCommandTest, WithoutASoundServer) {
  TempDir dir;
  auto call = [&](std::vector<std::string> args) {
    HelperCall c;
    c.args = std::move(args);
    c.env = {{"PULSE_SERVER", "unix:" + dir.file("nothing-listens-here")}};
    return run_helper(c);
  };
  HelperRun permissions = call({"record", "permissions"});
  EXPECT_EQ(permissions.exit_code, 0);
  EXPECT_EQ(permissions.only_line(), (Json{{"type", "record-permissions"},
                                           {"microphone", "unknown"},
                                           {"screenRecording", false}}));
  // An empty list would read as "no microphone plugged in".
  expect_fatal(call({"record", "devices"}), kNoServer);
  // A start fails at once with its own line; the file was made and says "empty".
  std::string path = dir.file("a.wav");
  expect_fatal(call({"record", "start", "--out", path, "--input", "both"}), kNoServer);
  WavFile w = read_wav(path);
  EXPECT_EQ(w.data_size, 0u);
  EXPECT_TRUE(w.samples.empty());
}

TEST(RecordCommandTest, PermissionsAndDevicesFromTheServer) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto call = [&](std::vector<std::string> args) {
    HelperCall c;
    c.args = std::move(args);
    c.env = server.env();
    return run_helper(c);
  };
  EXPECT_EQ(call({"record", "permissions"}).only_line(),
            (Json{{"type", "record-permissions"},
                  {"microphone", "authorized"},
                  {"screenRecording", true}}));
  HelperRun asked = call({"record", "request-microphone"});
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_EQ(asked.only_line().value("prompted", true), false);
  EXPECT_EQ(asked.only_line().value("microphone", ""), "authorized");

  HelperRun devices = call({"record", "devices"});
  ASSERT_EQ(devices.lines.size(), 1u);
  std::map<std::string, Json> by_uid;
  for (const Json& d : devices.lines[0]["devices"]) by_uid[d.value("uid", "")] = d;
  ASSERT_TRUE(by_uid.count("bm_test_mic")) << devices.raw_lines[0];
  EXPECT_EQ(by_uid["bm_test_mic"].value("default", false), true);
  EXPECT_EQ(by_uid["bm_test_mic"].value("name", ""), "Test Microphone");
  for (const auto& [uid, d] : by_uid) {
    EXPECT_EQ(uid.find(".monitor"), std::string::npos) << "a sink monitor is no microphone";
    if (uid != "bm_test_mic") {
      EXPECT_EQ(d.value("default", true), false);
    }
  }
}


TEST_F(RecordSessionTest, RecordsTheMicrophoneUntilStop) {
  auto rec = start("mic.wav");
  EXPECT_EQ(rec->of_type("record-started").at(0), (Json{{"type", "record-started"},
                                                         {"path", rec->path()},
                                                         {"input", "mic"},
                                                         {"sampleRate", 48000},
                                                         {"channels", 1},
                                                         {"format", "wav-pcm-s16le"},
                                                         {"bytesPerSecond", 96000}}));
  // The test microphone plays a steady tone, which on a loaded machine reaches
  // the recorder some ticks after the start: ticks are read until one carries
  // it, then until a second of it is in the file. Each read ends at the end of
  // output or after 30 s without a line; the whole wait has a bound as well.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::vector<Json> levels;
  std::optional<int64_t> tone_from;  // frames when the first tick with the tone came
  int64_t last_frames = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    Json l = rec->until("level");
    if (l.is_null()) break;
    levels.push_back(l);
    EXPECT_TRUE(l["rms"].is_number_float());
    EXPECT_FALSE(l.value("paused", true));
    EXPECT_GE(l.value("frames", int64_t(0)), last_frames);
    last_frames = l.value("frames", int64_t(0));
    EXPECT_EQ(l.value("elapsedMs", int64_t(-1)), last_frames * 1000 / 48000);
    if (!tone_from && l.value("rms", 0.0) > 0.05) {
      EXPECT_GT(l.value("peak", 0.0), l.value("rms", 1.0));
      tone_from = last_frames;
    }
    if (tone_from && levels.size() >= 3 && last_frames >= *tone_from + 48000) break;
  }
  ASSERT_TRUE(tone_from) << "no level tick carried the tone in " << levels.size() << " ticks";
  ASSERT_GE(last_frames, *tone_from + 48000) << "the recording stopped moving";
  // The file is locked while the helper writes it, so launch recovery of a
  // program that died meanwhile leaves it alone; the lock goes with the end.
  auto locked = [&] {
    int fd = ::open(rec->path().c_str(), O_RDONLY | O_CLOEXEC);
    bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
  };
  EXPECT_TRUE(locked());
  WavFile w = stop(*rec);
  EXPECT_FALSE(locked());
  EXPECT_GE(w.samples.size(), size_t(last_frames));
  EXPECT_GT(loudest_tone_level(w.samples, 440, 48000), 0.05);
  EXPECT_TRUE(rec->of_type("error").empty());
  EXPECT_TRUE(rec->of_type("record-warning").empty());
}

TEST_F(RecordSessionTest, EveryWayOfStoppingFinishesTheFile) {
  enum class How { end_of_input, sigterm_twice, sighup };
  for (How how : {How::end_of_input, How::sigterm_twice, How::sighup}) {
    SCOPED_TRACE(int(how));
    auto rec = start("stop-" + std::to_string(int(how)) + ".wav");
    rec->levels(3);
    switch (how) {
      case How::end_of_input:
        rec->close_input();
        break;
      case How::sigterm_twice:
        rec->signal(SIGTERM);
        rec->signal(SIGTERM);
        break;
      case How::sighup:
        rec->signal(SIGHUP);
        break;
    }
    Json stopped = rec->until("record-stopped");
    EXPECT_EQ(rec->finish(), 0);
    EXPECT_EQ(rec->of_type("record-stopped").size(), 1u);
    expect_finished_file(stopped, rec->path());
  }
}

TEST_F(RecordSessionTest, PauseFreezesFramesAndControlLinesAreExact) {
  auto rec = start("pause.wav");
  rec->send("resume");  // nothing to resume: no line
  rec->levels(3);
  rec->send(" \tpause ");
  rec->send("pause");
  rec->send("");
  int64_t frozen = rec->until("record-paused").value("elapsedMs", int64_t(-1));
  // Levels already on their way may predate the pause; wait for paused ones.
  Json l;
  do {
    l = rec->until("level");
  } while (!l.is_null() && !l.value("paused", false));
  int64_t frames = l.value("frames", int64_t(-1));
  for (const Json& p : rec->levels(5)) {
    EXPECT_TRUE(p.value("paused", false));
    EXPECT_EQ(p.value("frames", int64_t(-2)), frames);
    EXPECT_EQ(p.value("rms", -1.0), 0.0);
    EXPECT_EQ(p.value("peak", -1.0), 0.0);
    EXPECT_FALSE(p.value("clipped", true));
  }
  EXPECT_EQ(frames * 1000 / 48000, frozen);
  rec->send("PAUSE");
  EXPECT_EQ(rec->until("record-warning").value("message", ""), "unknown control command: PAUSE");
  rec->send("resume");
  EXPECT_EQ(rec->until("record-resumed").value("elapsedMs", int64_t(-1)), frozen);
  EXPECT_GT(rec->levels(5).back().value("frames", int64_t(0)), frames);
  stop(*rec);
  EXPECT_EQ(rec->of_type("record-paused").size(), 1u);
  EXPECT_EQ(rec->of_type("record-resumed").size(), 1u);
  EXPECT_EQ(rec->of_type("record-warning").size(), 1u);
}

TEST_F(RecordSessionTest, HeaderOnDiskFollowsTheRecording) {
  auto rec = start("header.wav");
  // The header is rewritten on every 50th level tick: after the 51st line it
  // describes at least the frames the 49th reported, and no more than the file holds.
  auto levels = rec->levels(51);
  ASSERT_EQ(levels.size(), 51u);
  WavFile w = read_wav(rec->path());
  EXPECT_GE(int64_t(w.data_size), levels[48].value("frames", int64_t(0)) * 2);
  EXPECT_GT(w.data_size, 0u);
  EXPECT_LE(size_t(w.data_size), w.samples.size() * 2);
  EXPECT_EQ(w.riff_size, w.data_size + 36);
  stop(*rec);
}

TEST_F(RecordSessionTest, UnknownDeviceWarnsOnceAndRecordsTheDefault) {
  auto rec = start("dev.wav", {"--device", "no-such-mic"});
  auto levels = rec->levels(10);
  WavFile w = stop(*rec);
  auto warnings = rec->of_type("record-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("message", ""),
            "input device no-such-mic is not connected. Recording from the system default "
            "instead.");
  // The recorder takes any first line but "record-started" for a failed start.
  ASSERT_FALSE(rec->lines().empty());
  EXPECT_EQ(rec->lines()[0].value("type", ""), "record-started");
  EXPECT_GT(levels.back().value("rms", 0.0), 0.05);
  EXPECT_GT(tone_level(w.samples, 440, 48000), 0.05);
}

// A 48 kHz mono tone file for paplay.
std::string write_tone(const TempDir& dir, double freq, double seconds) {
  std::string path = dir.file("tone-" + std::to_string(int(freq)) + ".wav");
  size_t n = size_t(48000 * seconds);
  std::string bytes(44 + 2 * n, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (8 * i));
  };
  bytes.replace(0, 16, "RIFF----WAVEfmt ");
  put32(4, uint32_t(36 + 2 * n));
  put32(16, 16);
  put32(20, 1 | (1 << 16));
  put32(24, 48000);
  put32(28, 96000);
  put32(32, 2 | (16 << 16));
  bytes.replace(36, 4, "data");
  put32(40, uint32_t(2 * n));
  for (size_t i = 0; i < n; ++i) {
    auto v = int16_t(12000 * std::sin(2 * std::numbers::pi * freq * double(i) / 48000));
    bytes[44 + 2 * i] = char(v & 0xff);
    bytes[45 + 2 * i] = char((v >> 8) & 0xff);
  }
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST_F(RecordSessionTest, SystemAudioAndBothInputs) {
  std::string tone = write_tone(server_.dir(), 1000, 3);
  struct Case {
    std::string input;
    bool expect_mic_tone;
  };
  for (const Case& c : {Case{"system", false}, Case{"both", true}}) {
    SCOPED_TRACE(c.input);
    auto rec = start(c.input + ".wav", {"--input", c.input});
    EXPECT_EQ(rec->of_type("record-started").at(0).value("input", ""), c.input);
    auto player = ChildProcess::spawn(
        server_.tool("paplay", {"--device=bm_null_sink", "--latency-msec=20", tone}));
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->wait(20s));
    rec->levels(2);
    WavFile w = stop(*rec);
    // At least the tone's length of audio, with the tone at about the level it
    // was played (amplitude 0.37, so a level near 0.18).
    EXPECT_GT(w.samples.size(), 48000u * 3);
    EXPECT_GT(loudest_tone_level(w.samples, 1000, 48000), 0.12);
    double mic = loudest_tone_level(w.samples, 440, 48000);
    if (c.expect_mic_tone) {
      EXPECT_GT(mic, 0.05);
    } else {
      EXPECT_LT(mic, 0.005);
    }
  }
}

TEST_F(RecordSessionTest, FollowsTheDefaultInputWhenItChanges) {
  auto rec = start("move.wav");
  rec->levels(3);
  // A second input at another rate becomes the default: the stream moves to it,
  // the source rebuilds at the new rate and the converter says so too.
  server_.pactl({"load-module", "module-null-source", "source_name=bm_other_mic", "rate=32000"});
  server_.pactl({"set-default-source", "bm_other_mic"});
  std::set<std::string> messages = {rec->until("record-warning").value("message", ""),
                                    rec->until("record-warning").value("message", "")};
  EXPECT_EQ(messages, (std::set<std::string>{
                          "the input device changed. Recording continues at 32000 Hz.",
                          "the input moved from 44100 Hz to 32000 Hz; it is being converted to "
                          "48000 Hz so the file stays one recording."}));
  int64_t before = rec->levels(1).back().value("frames", int64_t(0));
  EXPECT_GT(rec->levels(5).back().value("frames", int64_t(0)), before);
  stop(*rec);
}

TEST_F(RecordSessionTest, LostInputWarnsUntilItReturnsAndTheGapIsFilled) {
  auto rec = start("lost.wav");
  rec->levels(3);
  // Only sink monitors remain, and a monitor is no microphone.
  server_.pactl({"unload-module", "module-remap-source"});
  const std::string gone =
      "the input device went away and the sound server is offering no replacement. The recording is still "
      "running and will resume when one returns.";
  EXPECT_EQ(rec->until("record-warning").value("message", ""), gone);
  EXPECT_EQ(rec->until("record-warning").value("message", ""), gone);  // retried 2 s on
  server_.pactl({"load-module", "module-remap-source", "source_name=bm_test_mic",
                 "master=bm_mic_feed.monitor"});
  server_.pactl({"set-default-source", "bm_test_mic"});
  Json back;
  do {
    back = rec->until("record-warning");
  } while (!back.is_null() && back.value("message", "") == gone);
  EXPECT_EQ(back.value("message", ""),
            "the input device came back. Recording continues at 44100 Hz.");
  int64_t silence = back.value("silenceMs", int64_t(0));
  EXPECT_GE(silence, 2000);
  rec->levels(3);
  WavFile w = stop(*rec);
  // The gap is in the file as silence, so the file keeps wall-clock length.
  EXPECT_GE(int64_t(w.samples.size()), silence * 48);
}

// A frozen sound server (SIGSTOP) leaves the recorder's queries unanswered:
// the stop still ends the process promptly, with the file complete.
TEST_F(RecordSessionTest, StopEndsPromptlyWhenTheServerIsFrozen) {
  auto rec = start("frozen.wav");
  rec->levels(3);
  server_.signal(SIGSTOP);
  // Long enough for the lid check and the silence warning to ask the server.
  rec->levels(30);
  auto asked = std::chrono::steady_clock::now();
  rec->send("stop\r");  // a controller that ends lines with CR LF
  Json stopped = rec->until("record-stopped");
  EXPECT_EQ(rec->finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  server_.signal(SIGCONT);
  WavFile w = expect_finished_file(stopped, rec->path());
  EXPECT_GT(tone_level(w.samples, 440, 48000), 0.02);
}

// A server that exits and comes back: the warning says the recording will
// resume, and it does, with the gap as silence between audio of both sides.
TEST_F(RecordSessionTest, ResumesWhenTheServerComesBack) {
  auto rec = start("restart.wav");
  auto frames_now = [&] {
    auto level = rec->levels(1);
    return level.empty() ? int64_t(-1) : level.back().value("frames", int64_t(0));
  };
  // A full second of tone before the gap: on a busy machine ten level reports
  // can arrive before a second of audio has.
  for (int tick = 0; tick < 100; ++tick) {
    int64_t frames = frames_now();
    if (frames < 0 || frames >= 48000) break;
  }
  ASSERT_TRUE(server_.restart());
  const std::string gone =
      "the input device went away and the sound server is offering no replacement. The recording is still "
      "running and will resume when one returns.";
  EXPECT_EQ(rec->until("record-warning").value("message", ""), gone);
  Json back;
  for (int retries = 0; retries < 10; ++retries) {  // one every 2 s while the server is away
    back = rec->until("record-warning");
    if (back.is_null() || back.value("message", "") != gone) break;
  }
  EXPECT_EQ(back.value("message", ""), "the input device came back. Recording continues at 44100 Hz.");
  int64_t silence = back.value("silenceMs", int64_t(0));
  EXPECT_GT(silence, 0);
  // A new server takes a moment before its first stream flows: wait for a
  // second of audio after the gap.
  const int64_t resumed_at = frames_now();
  for (int tick = 0; tick < 100; ++tick) {
    int64_t frames = frames_now();
    if (frames < 0 || frames > resumed_at + 48000) break;
  }
  WavFile w = stop(*rec);
  // The tone sounds in the first second, before the gap, and in the last
  // second, after it (silence would measure about 0).
  ASSERT_GT(w.samples.size(), size_t(96000 + silence * 48));
  std::vector<int16_t> first(w.samples.begin(), w.samples.begin() + 48000);
  std::vector<int16_t> last(w.samples.end() - 48000, w.samples.end());
  EXPECT_GT(loudest_tone_level(first, 440, 48000), 0.03);
  EXPECT_GT(loudest_tone_level(last, 440, 48000), 0.03);
}

// System audio too is taken up again from a server that came back.
TEST_F(RecordSessionTest, SystemAudioResumesWhenTheServerComesBack) {
  auto rec = start("restart-system.wav", {"--input", "system"});
  rec->levels(5);
  ASSERT_TRUE(server_.restart());
  std::string stopped = rec->until("record-warning").value("message", "");
  EXPECT_TRUE(stopped.starts_with("system audio capture stopped: ")) << stopped;
  EXPECT_EQ(rec->until("record-warning").value("message", ""), "system audio capture resumed.");
  int64_t before = rec->levels(1).at(0).value("frames", int64_t(0));
  int64_t after = before;
  for (int tick = 0; tick < 100 && after <= before + 4800; ++tick) {
    auto level = rec->levels(1);
    if (level.empty()) break;
    after = level[0].value("frames", int64_t(0));
  }
  EXPECT_GT(after, before + 4800);  // the monitor's stream flows again
  stop(*rec);
}

// On a full disk the recording goes on, warning for each write that failed,
// and its stopped line and header describe exactly what the file holds.
TEST_F(RecordSessionTest, FullDiskWarnsAndTheFileStaysConsistent) {
  FullDisk disk;
  Recording rec(server_, disk.file("full.wav"), {}, {}, disk.wrapper());
  ASSERT_FALSE(rec.until("record-started").is_null());
  rec.levels(20);  // two seconds: 192 KB of audio for 16 KB of room
  rec.send("stop");
  Json stopped = rec.until("record-stopped");
  EXPECT_EQ(rec.finish(), 0);
  auto warnings = rec.of_type("record-warning");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].value("message", ""), "a write to the recording failed: " + disk.error_text());
  WavFile w = expect_finished_file(stopped, rec.path());
  EXPECT_LE(w.samples.size() * 2 + 44, 16384u);
  EXPECT_GT(w.samples.size(), 0u);
}

// The file's size limit, made small: the session stops itself like a normal
// stop, after one warning, and the file holds exactly the limit.
TEST_F(RecordSessionTest, StopsItselfAtTheFileSizeLimit) {
  const char* old = std::getenv("PULSE_SERVER");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PULSE_SERVER", server_.env()[0].second->c_str(), 1);
  std::ostringstream text;
  LineOut out(text);
  std::string path = server_.dir().file("limit.wav");
  auto session = RecordSession::create(path, RecordInput::mic, out, {.limit_bytes = 48'000});
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE((*session)->start(std::nullopt));
  (*session)->wait_completed();
  (*session)->stop();  // already stopped: nothing more
  saved ? ::setenv("PULSE_SERVER", saved->c_str(), 1) : ::unsetenv("PULSE_SERVER");

  std::vector<Json> lines;
  std::istringstream in(text.str());
  for (std::string line; std::getline(in, line);) lines.push_back(*parse_json_strict(line));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().value("type", ""), "record-started");
  EXPECT_EQ(lines.back().value("type", ""), "record-stopped");
  std::vector<Json> warnings;
  for (const Json& l : lines) {
    if (l.value("type", "") == "record-warning") warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("message", ""),
            "the recording reached 4 GB, the largest size a WAV file can describe, so it was "
            "stopped there.");
  EXPECT_EQ(lines.back().value("frames", 0), 24'000);
  expect_finished_file(lines.back(), path);
}

TEST_F(RecordSessionTest, LidDiagnosticsGoToStandardErrorOnlyWhenAskedFor) {
  for (std::string value : {"1", "true"}) {
    SCOPED_TRACE(value);
    auto rec = start("lid-" + value + ".wav", {}, {{"BRINDLEMOOR_LID_DIAGNOSTICS", value}});
    rec->levels(25);
    stop(*rec);
    std::string err = rec->stderr_text();
    if (value != "1") {
      EXPECT_EQ(err, "");
      continue;
    }
    std::istringstream lines(err);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_FALSE(all.empty());
    EXPECT_LE(all.size(), 16u);
    for (const auto& line : all) EXPECT_EQ(line.rfind("lid-probe stage=", 0), 0u) << line;
    // The test microphone is a remap of a sink monitor: the probe follows it to
    // its master, which has no input of its own, so the route is unknown.
    EXPECT_NE(err.find("stage=transport status=0 value=1735554416\n"), std::string::npos) << err;
    EXPECT_NE(err.find("stage=input-route status=0 value=0\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace bm::helper::testing
