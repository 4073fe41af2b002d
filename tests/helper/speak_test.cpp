// "speak": word places mapped to UTF-16, and the real helper rendering,
// listing voices and previewing through a private sound server.
#include <signal.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "tests/helper/audio_pulse_server.h"
#include "helper/speak_espeak.h"
#include "helper/speak_text.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper {
namespace {

using testing::HelperCall;
using testing::HelperRun;
using testing::expect_fatal;
using testing::run_helper;

// Checks speech at two levels: the first two tests call the offset and scale functions directly,
// and the others run the real helper and read its JSON lines, which end in "done" or an error.
// Word marks count UTF-16 units of the exact text given on stdin. Tests that need a sound server
// start their own and pass its environment to the helper, so they can freeze or kill it with
// signals.
TEST(SpeakTextTest, CodePointPlacesBecomeUtf16Ranges) {
  // "a" 1 unit, "é" 1, "😀" 2 (a surrogate pair), "日" 1.
  const Utf16Offsets offsets("a é😀 日");
  EXPECT_EQ(offsets.code_points(), 6u);
  struct Case {
    int position, length;
    Utf16Range want;
  };
  // Positions count code points from 1, while the wanted ranges count UTF-16 units from 0. The
  // text's units are a 0, space 1, é 2, emoji 3 and 4, space 5, 日 6, seven in all. So position 3
  // with length 2 covers é and the emoji, which is {2, 3}. Position 9 lies past the end and gives
  // the empty range {7, 0}; position 0 is taken as the first character.
  const Case cases[] = {
      {1, 1, {0, 1}}, {3, 1, {2, 1}}, {4, 1, {3, 2}}, {3, 2, {2, 3}},
      {6, 1, {6, 1}}, {6, 9, {6, 1}},  // clamped to the text
      {9, 1, {7, 0}}, {0, 1, {0, 1}},  // out of range positions stay inside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_range(offsets, c.position, c.length), c.want) << c.position << "+" << c.length;
  }
  EXPECT_EQ(Utf16Offsets("").code_points(), 0u);
}

TEST(SpeakTextTest, RateAndPitchScales) {
  // The rate scale is not one straight line: halfway between 80 and 450 would be 265, but 0.5 must
  // give 175. Rates outside 0 to 1 are clamped to the ends.
  EXPECT_EQ(words_per_minute(0.0), 80);
  EXPECT_EQ(words_per_minute(0.5), 175);
  EXPECT_EQ(words_per_minute(1.0), 450);
  EXPECT_EQ(words_per_minute(7.0), 450);
  EXPECT_EQ(words_per_minute(-1.0), 80);
  // The pitch is 50 times the factor, capped at 100: 1.5 gives 75, and 3.0 would give 150 without
  // the cap.
  EXPECT_EQ(engine_pitch(1.0), 50);
  EXPECT_EQ(engine_pitch(1.5), 75);
  EXPECT_EQ(engine_pitch(3.0), 100);
}

TEST(SpeakCommandTest, UsageAndFailures) {
  testing::TempDir dir;
  const std::string out = dir.file("x.wav");
  const std::string render_usage = "usage: render --out <path> [--voice id] [--rate f]";
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string message;
  };
  // Command names are case-sensitive, and an --out with no value counts as missing. Bytes that are
  // not UTF-8 leave no text, just like blanks. The last case has good text and fails only because
  // the output's folder does not exist.
  const Case cases[] = {
      {{"speak"}, "", "usage: speak <voices|render|preview>"},
      {{"speak", "Voices"}, "", "unknown speak command: Voices"},
      {{"speak", "render"}, "hello", render_usage},
      {{"speak", "render", "--voice", "gmw/en-US", "--out"}, "hello", render_usage},
      {{"speak", "render", "--out", out}, " \n\t\n ", "there is no text to read"},
      {{"speak", "render", "--out", out}, "\xff\xfe", "there is no text to read"},
      {{"speak", "render", "--out", out, "--voice", "no/such"}, "hello",
       "no voice with identifier no/such is installed"},
      {{"speak", "preview", "--voice", "no/such"}, "", "no voice with identifier no/such is installed"},
      {{"speak", "render", "--out", dir.file("missing/x.wav")}, "hello",
       "could not open " + dir.file("missing/x.wav") + " for writing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expect_fatal(run_helper(c.args, c.stdin_text), c.message);
  }
}

TEST(SpeakCommandTest, VoicesAreListedThenDone) {
  HelperRun run = run_helper({"speak", "voices", "ignored"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines.back(), (Json{{"type", "done"}}));
  bool english = false;
  for (size_t i = 0; i + 1 < run.lines.size(); ++i) {
    const Json& v = run.lines[i];
    // The exact size makes this test fail when a key is added to or dropped from a voice line. The
    // eight are type, id, name, language, quality, gender, novelty and personal.
    EXPECT_EQ(v.size(), 8u) << v;
    EXPECT_EQ(v.value("type", ""), "voice");
    EXPECT_TRUE(v["name"].is_string() && v["language"].is_string());
    EXPECT_EQ(v.value("quality", 0), 1);
    EXPECT_TRUE(v["gender"].is_number_integer());
    // The defaults passed to value() lie outside the accepted range, -1 here and 9 below, so a
    // missing key fails instead of passing unnoticed.
    EXPECT_GE(v.value("gender", -1), 0);
    EXPECT_LE(v.value("gender", 9), 2);
    EXPECT_EQ(v.value("novelty", true), false);
    EXPECT_EQ(v.value("personal", true), false);
    english = english || (v.value("id", "") == "gmw/en-US" && v.value("language", "") == "en-us");
  }
  EXPECT_TRUE(english);
}

// Cuts by UTF-16 units, as loc and len count them; slicing the UTF-8 bytes would go wrong after
// the first é. tempSubString borrows the buffer of the temporary string, which lives until the end
// of the full expression, so the text is copied to out in time.
std::string utf16_slice(const std::string& utf8, int64_t loc, int64_t len) {
  std::string out;
  icu::UnicodeString::fromUTF8(utf8).tempSubString(int32_t(loc), int32_t(len)).toUTF8String(out);
  return out;
}

TEST(SpeakCommandTest, RenderMarksIndexTheExactText) {
  testing::TempDir dir;
  const std::string text = "\n\n  Héllo wörld — 日本 😀 ok test.\n";
  const std::string out = dir.file("brindlemoor-narration-1.wav");
  HelperRun run = run_helper({"speak", "render", "--out", out, "--voice", "gmw/en-US"}, text);
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.raw_lines);
  ASSERT_GE(run.lines.size(), 2u);
  const Json& done = run.lines.back();
  std::vector<std::string> words;
  int64_t last_at = 0;
  for (size_t i = 0; i + 1 < run.lines.size(); ++i) {
    const Json& m = run.lines[i];
    ASSERT_EQ(m.value("type", ""), "mark") << m;
    int64_t at = m.value("atMs", int64_t(-1));
    // Marks may share a time but must not go backwards, and each must fall before the end of the
    // audio.
    EXPECT_GE(at, last_at);
    EXPECT_LT(at, done.value("ms", int64_t(0)));
    last_at = at;
    int64_t loc = m.value("loc", int64_t(-1)), len = m.value("len", int64_t(-1));
    ASSERT_GE(loc, 0);
    ASSERT_GT(len, 0);
    words.push_back(utf16_slice(text, loc, len));
  }
  // The leading blank lines and blanks count: the first word starts at 4.
  EXPECT_EQ(run.lines[0].value("loc", -1), 4);
  EXPECT_EQ(run.lines[0].value("atMs", -1), 0);
  // Returns an iterator to the first match, so the EXPECT_LT checks below compare places in the
  // reading order. The list must not change from here on.
  auto at = [&](const std::string& w) { return std::find(words.begin(), words.end(), w); };
  ASSERT_NE(at("Héllo"), words.end()) << ::testing::PrintToString(words);
  ASSERT_NE(at("wörld"), words.end()) << ::testing::PrintToString(words);
  ASSERT_NE(at("😀"), words.end()) << ::testing::PrintToString(words);
  ASSERT_NE(at("test"), words.end()) << ::testing::PrintToString(words);
  EXPECT_LT(at("Héllo"), at("wörld"));
  EXPECT_LT(at("😀"), at("ok"));
  EXPECT_LT(at("ok"), at("test"));

  testing::WavFile wav = testing::read_wav(out);
  int64_t frames = done.value("frames", int64_t(-1));
  EXPECT_EQ(done.value("type", ""), "done");
  EXPECT_EQ(done.value("sampleRate", 0), 22050);
  // Milliseconds are rounded down by integer division: 33,075 frames give 1500.
  EXPECT_EQ(done.value("ms", int64_t(-1)), frames * 1000 / 22050);
  EXPECT_EQ(int64_t(wav.samples.size()), frames);
  // Each frame is one 16-bit sample, hence two bytes.
  EXPECT_EQ(int64_t(wav.data_size), frames * 2);
  EXPECT_EQ(wav.sample_rate, 22050u);
  EXPECT_GT(frames, 22050);  // more than a second of speech
}

TEST(SpeakCommandTest, RateOptionChangesTheReading) {
  testing::TempDir dir;
  // Frames stand for speaking time at a fixed sample rate, so a faster reading gives a smaller
  // count. Each call overwrites the same file, and -1 marks a reply without a count.
  auto frames = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"speak", "render", "--out", dir.file("r.wav")};
    args.insert(args.end(), extra.begin(), extra.end());
    HelperRun run = run_helper(args, "Reading a sentence at several speeds.");
    EXPECT_EQ(run.exit_code, 0);
    return run.lines.empty() ? int64_t(-1) : run.lines.back().value("frames", int64_t(-1));
  };
  int64_t normal = frames({});
  EXPECT_GT(normal, 0);
  EXPECT_EQ(frames({"--rate", "fast"}), normal);  // not a number: ignored
  EXPECT_EQ(frames({"--rate"}), normal);
  // The bounds of three quarters and four thirds demand a clear change in speed without fixing the
  // engine's exact timing.
  EXPECT_LT(frames({"--rate", "0.9"}), normal * 3 / 4);
  EXPECT_GT(frames({"--rate", "0.1", "stray"}), normal * 4 / 3);
}

TEST(SpeakCommandTest, PreviewPlaysThroughTheSoundServer) {
  testing::PulseServer server;
  ASSERT_TRUE(server.ok());
  // Blank text is not an error for a preview, though render refuses it: both texts must end with a
  // plain "done".
  for (std::string text : {"Hello there.", " \n "}) {
    HelperCall call;
    call.args = {"speak", "preview", "--voice", "gmw/en-US", "--rate", "0.9", "--pitch", "2"};
    call.stdin_data = text;
    call.env = server.env();
    HelperRun run = run_helper(call);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.only_line(), (Json{{"type", "done"}})) << ::testing::PrintToString(run.raw_lines);
  }
  testing::TempDir dir;
  HelperCall nowhere;
  nowhere.args = {"speak", "preview"};
  nowhere.stdin_data = "Hello.";
  // The socket path lies in a new, empty folder, so nothing can be listening on it.
  nowhere.env = {{"PULSE_SERVER", "unix:" + dir.file("nothing-listens-here")}};
  expect_fatal(run_helper(nowhere),
               "No sound server answered, so the voice cannot be played. Start PulseAudio or "
               "PipeWire, then try again.");
}

// A frozen sound server (SIGSTOP) answers nothing: the voice list does not
// need it and comes at once, and a preview gives up within the short
// deadline the recorder's device list has, not the client library's 30 s.
TEST(SpeakCommandTest, AFrozenSoundServerDoesNotHoldSpeechUp) {
  testing::PulseServer server;
  ASSERT_TRUE(server.ok());
  server.signal(SIGSTOP);
  HelperCall list;
  list.args = {"speak", "voices"};
  list.env = server.env();
  auto started = std::chrono::steady_clock::now();
  HelperRun voices = run_helper(list);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(voices.exit_code, 0);
  ASSERT_GT(voices.lines.size(), 10u);
  EXPECT_EQ(voices.lines.back(), (Json{{"type", "done"}}));

  HelperCall preview;
  preview.args = {"speak", "preview"};
  preview.stdin_data = "Hello.";
  preview.env = server.env();
  started = std::chrono::steady_clock::now();
  expect_fatal(run_helper(preview),
               "No sound server answered, so the voice cannot be played. Start PulseAudio or "
               "PipeWire, then try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Let the server run again before it goes out of scope, as a stopped process does not act on a
  // signal such as SIGTERM until it is continued.
  server.signal(SIGCONT);
}

// A sound server that freezes (SIGSTOP) or dies while a preview plays ends
// the preview with the no-sound-server text, well before its two-minute
// limit: the helper keeps asking the server for the stream's timing while it
// waits, and a question left unanswered ends the wait.
TEST(SpeakCommandTest, ASoundServerThatStopsDuringPlaybackEndsThePreview) {
  std::string text;
  // Forty sentences of eleven words make 440 words, about two and a half minutes at 175 words a
  // minute, so the speech is still going when the signal arrives.
  for (int i = 0; i < 40; ++i) text += "This sentence is read aloud while the sound server goes away. ";
  for (int sig : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(sig == SIGSTOP ? "frozen" : "killed");
    testing::PulseServer server;
    ASSERT_TRUE(server.ok());
    // The server announces every new stream to its subscribers.
    auto events = ChildProcess::spawn(server.tool("pactl", {"subscribe"}));
    ASSERT_TRUE(events) << events.error().message();
    // The subscriber has to be started before the helper, or the event for the preview's stream
    // could pass unseen.
    auto helper = ChildProcess::spawn(testing::helper_spec({.args = {"speak", "preview"}, .env = server.env()}));
    ASSERT_TRUE(helper) << helper.error().message();
    ASSERT_TRUE(helper->write_stdin(text, std::chrono::seconds(30)));
    helper->close_stdin();
    // Other events may come first, so read on until the new playback stream shows up. Signalling
    // earlier would test a failed connection, not a playback cut short.
    for (;;) {
      auto event = events->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(event && *event) << "the preview's stream never appeared";
      if ((*event)->find("'new' on sink-input") != std::string::npos) break;
    }
    server.signal(sig);
    auto line = helper->read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line && *line) << "no answer from the preview";
    // A reply that does not parse becomes a null Json, which fails the comparison instead of
    // dereferencing an empty result.
    EXPECT_EQ(parse_json_strict(**line).value_or(Json()),
              (Json{{"type", "error"},
                    {"message",
                     "No sound server answered, so the voice cannot be played. Start PulseAudio or PipeWire, then "
                     "try again."}}));
    auto exit = helper->wait(std::chrono::seconds(30));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1);
    events->kill(SIGKILL);
    server.signal(SIGCONT);
  }
}

}  // namespace
}  // namespace bm::helper
