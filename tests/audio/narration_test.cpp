// Reading notes aloud: the real helper's marks mapped to lines (a character
// outside the BMP before a short line), scripted helpers that lie, fail or
// print junk, speech parts and joined WAVs, the Deepgram road against a
// loopback fake (consent, then key, then requests), and the narrate job on a
// real archive, where an audio note keeps its transcript times.
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "audio/deepgram_reading.h"
#include "audio/helper_speech.h"
#include "audio/narrate_job.h"
#include "core/private_temp.h"
#include "jobs/queue.h"
#include "store/secret_store_memory.h"
#include "store/secrets.h"
#include "tests/audio/audio_archive.h"
#include "tests/audio/speech_fake.h"
#include "tests/fakes/stalling_server.h"
#include "tests/helper/helper_harness.h"

namespace bm::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Writes the low byte first whatever the machine's own order, as RIFF requires: 24000 is 0x5dc0
// and comes out as c0 5d 00 00. The braces build the string from four chars, so zero bytes are
// kept.
std::string le32(uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}
// A speech answer: RIFF/WAVE, a LIST chunk of odd size, then the data.
std::string speech_wav(const std::string& sound) {
  // Mono 16-bit PCM at 24,000 samples a second, hence 48,000 bytes a second. The two literals pass
  // their length because they contain zero bytes, at which a plain C string would end.
  std::string fmt = std::string("fmt ") + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(24000) +
                    le32(48000) + std::string("\x02\x00\x10\x00", 4);
  // The chunk declares 3 bytes, and the zero after them is the pad that brings it to an even
  // length. A reader that steps by the declared size alone lands one byte short of the "data"
  // header.
  std::string list = "LIST" + le32(3) + "abc" + std::string(1, '\0');
  // The RIFF size leaves out its own first 8 bytes. For "abcd" it is 4 for "WAVE", 24 for fmt, 12
  // for LIST, 8 for the data header and 4 of sound: 52, in a string of 60 bytes.
  return "RIFF" + le32(uint32_t(4 + fmt.size() + list.size() + 8 + sound.size())) + "WAVE" + fmt + list + "data" +
         le32(uint32_t(sound.size())) + sound;
}

// Counts the leftover files of readings by their name prefix, so a test can tell that the
// temporary WAV was moved or removed. With no private directory to look in the count is 0.
size_t narration_temp_files() {
  size_t n = 0;
  auto dir = private_temp_dir();
  if (!dir) return 0;
  for (auto& e : fs::directory_iterator(*dir))
    if (e.path().filename().string().starts_with("brindlemoor-narration-")) ++n;
  return n;
}

// Numbers the lines from 0 in the order given, so the ord in an expected LineStart is the index of
// the text in the list.
std::vector<ReadingLine> lines(std::initializer_list<std::string> texts) {
  std::vector<ReadingLine> out;
  int64_t ord = 0;
  for (const auto& t : texts) out.push_back({ord++, t});
  return out;
}

TEST(HelperSpeech, TheRealHelpersMarksFindTheirLines) {
  helper::testing::TempDir media;
  // Eight characters outside the BMP count 16 UTF-16 units; a count of 8
  // would put every mark of the short second line outside it.
  auto read = lines({"Music \U0001D11E\U0001D11E\U0001D11E\U0001D11E\U0001D11E\U0001D11E\U0001D11E\U0001D11E notes",
                     "Go now", "The third line is here"});
  auto reading = speak_on_mac(helper::testing::helper_path(), media.path(), std::nullopt, read);
  ASSERT_TRUE(reading) << reading.error().message();
  EXPECT_GT(reading->ms, 0);
  ASSERT_EQ(reading->starts.size(), 3u);
  // Every line must get a start of its own, in order. A mark mapped to the wrong line would leave
  // a gap or shift the ords.
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(reading->starts[size_t(i)].ord, i);
  EXPECT_EQ(reading->starts[0].start_ms, 0);
  EXPECT_LT(reading->starts[0].start_ms, reading->starts[1].start_ms);
  EXPECT_LT(reading->starts[1].start_ms, reading->starts[2].start_ms);
  // The last line has to begin before the audio ends, which ties the marks and the reported length
  // to the same clock.
  EXPECT_LT(reading->starts[2].start_ms, reading->ms);
  EXPECT_EQ(reading->media.ext, "wav");
  EXPECT_TRUE(fs::exists(reading->media.path));
  EXPECT_EQ(narration_temp_files(), 0u);

  auto voices = voices_list(helper::testing::helper_path());
  ASSERT_TRUE(voices) << voices.error().message();
  ASSERT_FALSE(voices->empty());
  EXPECT_FALSE(voices->front().id.empty());
}

// A "speak" stand-in: writes a small WAV at --out, records its arguments,
// then prints the given lines.
fs::path speak_script(const fs::path& dir, const std::string& lines_out) {
  // The path is the same on each call, so a new script replaces the one before it, and each run
  // overwrites "args" with its own arguments. Read that file before the next run.
  fs::path p = dir / "speak-helper";
  std::ofstream out(p);
  // The script drains its input before it answers, so the caller can write the whole text without
  // meeting a closed pipe. The WAV is written only when the second argument is "render", to the
  // path in the fourth: a 44-byte header for 22,050 Hz mono, then 8 bytes of sound.
  out << "#!/bin/bash\n"
      << "echo \"$@\" > '" << (dir / "args").string() << "'\n"
      << "cat > /dev/null\n"
      << "if [ \"$2\" = render ]; then printf 'RIFF\\x2c\\x00\\x00\\x00WAVEfmt "
         "\\x10\\x00\\x00\\x00\\x01\\x00\\x01\\x00\\x22\\x56\\x00\\x00\\x44\\xac\\x00\\x00\\x02\\x00\\x10\\x00"
         "data\\x08\\x00\\x00\\x00abcdefgh' > \"$4\"; fi\n"
      << lines_out << "\n";
  // Closed before it is run: this flushes the text, and a system may refuse to execute a file that
  // is still open for writing.
  out.close();
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

using helper::testing::hanging_helper;

// A preview whose helper hangs ends once its flag is set, the helper killed.
TEST(HelperSpeech, ACancelledPreviewEndsAtOnce) {
  helper::testing::TempDir dir;
  const fs::path started = dir.path() / "started";
  const fs::path helper = hanging_helper(dir.path(), started);
  std::atomic<bool> cancel{false};
  // The future is declared after everything the lambda refers to. When an assertion returns early,
  // its destructor waits for the thread while those objects still exist.
  auto preview = std::async(std::launch::async, [&] { return voice_preview(helper, "v", std::nullopt, &cancel); });
  // Waits up to 60 seconds (6,000 times 10 ms) for the helper's sign that it runs. Cancelling
  // earlier could end the preview before there was a process to kill.
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  cancel = true;
  ASSERT_EQ(preview.wait_for(60s), std::future_status::ready) << "the cancel did not end the preview";
  auto ended = preview.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(ErrorKind::Cancelled)) << ended.error().message();
}

TEST(HelperSpeech, ScriptedHelpersThatFailLieOrPrintJunk) {
  helper::testing::TempDir dir;
  // The text is joined with line feeds, which count in the offsets: "one two" fills 0 to 6, its
  // line feed is 7, and "three four" starts at 8 and ends at 17, so "five" starts at 19.
  auto three = lines({"one two", "three four", "five"});  // starts 0, 8, 19
  struct Case {
    std::string out;
    std::string error;  // empty: succeeds
    std::vector<LineStart> starts;
  };
  // The first three cases have no usable audio: a length of 0, no "done" line at all, and an error
  // line whose message must reach the caller word for word. A mark seen beforehand rescues none of
  // them.
  const Case cases[] = {
      {R"(echo '{"type":"mark","atMs":5,"loc":0,"len":3}'; echo '{"type":"done","ms":0}')",
       "the voice produced no audio"},
      {R"(echo '{"type":"mark","atMs":5,"loc":0,"len":3}')", "the voice produced no audio"},
      {R"(echo '{"type":"mark","atMs":5,"loc":0,"len":3}'; echo '{"type":"error","message":"no voice with identifier x is installed"}')",
       "no voice with identifier x is installed"},
      // Junk between lines, a mark on a line feed (7) and past the text,
      // several marks in one line: only the first counts.
      {"echo junk; echo '{\"type\":\"mark\",\"atMs\":1,\"loc\":7}'; echo '{\"type\":\"mark\",\"atMs\":2,\"loc\":8}';"
       "echo '{\"type\":\"mark\",\"atMs\":3,\"loc\":12}'; echo '[1]'; echo '{\"type\":\"mark\",\"atMs\":4,\"loc\":99}';"
       "echo '{\"type\":\"done\",\"ms\":7}'; echo '{\"type\":\"done\",\"ms\":9,\"sampleRate\":22050}'",
       "", {{1, 2}}},
  };
  for (const auto& c : cases) {
    auto helper = speak_script(dir.path(), c.out);
    auto reading = speak_on_mac(helper, dir.path() / "media", std::nullopt, three);
    // Checked before the cases part ways, so a failed reading must clean up its temporary file
    // just as a good one does.
    EXPECT_EQ(narration_temp_files(), 0u) << c.out;
    if (!c.error.empty()) {
      ASSERT_FALSE(reading) << c.out;
      EXPECT_EQ(reading.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(reading) << reading.error().message();
    // The script prints two "done" lines, 7 and then 9, and the later one counts.
    EXPECT_EQ(reading->ms, 9);
    // Only the second line was marked within its text, at offset 8, so the result is the single
    // start {1, 2}. Lines without a mark get no entry rather than a guessed time.
    EXPECT_EQ(reading->starts, c.starts);
  }
  // No voice chosen: no "--voice"; a chosen one is passed.
  auto helper = speak_script(dir.path(), R"(echo '{"type":"done","ms":3}')");
  ASSERT_TRUE(speak_on_mac(helper, dir.path() / "media", std::nullopt, three));
  std::ifstream args_file(dir.path() / "args");
  std::string args((std::istreambuf_iterator<char>(args_file)), {});
  EXPECT_EQ(args.find("--voice"), std::string::npos) << args;
  ASSERT_TRUE(speak_on_mac(helper, dir.path() / "media", "gmw/en", three));
  // A fresh stream is needed, as the second run rewrote the file and the first stream has already
  // been read to its end.
  std::ifstream again(dir.path() / "args");
  args.assign((std::istreambuf_iterator<char>(again)), {});
  EXPECT_NE(args.find("--voice gmw/en"), std::string::npos) << args;

  // An empty note is refused with a message of its own, although this helper would have reported
  // success.
  auto none = speak_on_mac(helper, dir.path() / "media", std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "that note has no text to read");
  auto missing = voices_list(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not run the sidecar: No such file or directory");
}

TEST(DeepgramReading, SpeechPartsAndJoinedAudio) {
  // Measures parts in bytes, which equals characters for the ASCII texts below.
  auto sizes = [](const std::vector<std::string>& parts) {
    std::vector<size_t> n;
    for (const auto& p : parts) n.push_back(p.size());
    return n;
  };
  // The character that joins two lines counts: 700 + 1 + 800 is 1501. Adding the third line would
  // make 2102, over the limit of 2000, so it starts a new part.
  EXPECT_EQ(sizes(cut_speech_parts(lines({std::string(700, 'a'), std::string(800, 'b'), std::string(600, 'c')}))),
            (std::vector<size_t>{1501, 600}));
  EXPECT_EQ(sizes(cut_speech_parts(lines({std::string(2000, 'a')}))), (std::vector<size_t>{2000}));
  // With no sentence end to cut at, an overlong line is cut at the limit itself, leaving one
  // character for the next part.
  EXPECT_EQ(sizes(cut_speech_parts(lines({std::string(2001, 'a')}))), (std::vector<size_t>{2000, 1}));
  // The line has 2,500 characters. The cut falls after the full stop at 1,500 rather than at
  // 2,000, so a sentence is not broken in the middle.
  EXPECT_EQ(sizes(cut_speech_parts(lines({std::string(1499, 'a') + "." + std::string(999, 'b') + "!"}))),
            (std::vector<size_t>{1500, 1000}));
  // 1000 + 1 + 999 is exactly 2000: the limit is inclusive, and the joining character is part of
  // the sum.
  EXPECT_EQ(sizes(cut_speech_parts(lines({std::string(1000, 'a'), std::string(999, 'b')}))),
            (std::vector<size_t>{2000}));
  // Characters, not bytes: 1,500 two-byte letters fit one part.
  EXPECT_EQ(cut_speech_parts(lines({std::string(3000, '\xc3')})).size(), 2u) << "stray bytes count one each";
  // 2,000 letters take 4,000 bytes, so a count by bytes would cut this text, while a count by
  // characters leaves it whole.
  std::string umlauts;
  for (int i = 0; i < 2000; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(cut_speech_parts(lines({umlauts})).size(), 1u);

  std::vector<std::string> pieces = {speech_wav("abcd"), speech_wav("ef")};
  auto joined = join_wav_pieces(pieces);
  ASSERT_TRUE(joined) << joined.error().message();
  // One plain 44-byte header and 4 + 2 bytes of sound. The headers and LIST chunks of the pieces
  // must not end up in the joined audio, where they would be heard as noise.
  EXPECT_EQ(joined->size(), 50u);
  EXPECT_EQ(joined->substr(44), "abcdef");
  EXPECT_EQ(joined->substr(0, 4), "RIFF");
  // Bytes 40 to 43 hold the data size, which must be the sum over the pieces; bytes 24 to 27 hold
  // the sample rate, which stays that of the pieces.
  EXPECT_EQ(joined->substr(40, 4), le32(6));
  EXPECT_EQ(joined->substr(24, 4), le32(24000));
  std::vector<std::string> bad = {"not a wav file"};
  EXPECT_EQ(join_wav_pieces(bad).error().message(), "the voice returned something that is not a WAV");
  // The only chunk claims 100 bytes that do not follow, so the search for "data" has to stop at
  // the end of the string instead of reading past it.
  std::vector<std::string> headless = {"RIFF" + le32(4) + "WAVE" + "LIST" + le32(100)};
  EXPECT_EQ(join_wav_pieces(headless).error().message(), "that WAV has no audio in it");
}

// Starts are in seconds, as the timing step has to turn them into milliseconds. The last word also
// has a punctuated form with a capital and a full stop, which must still match "three" in the
// note.
const char* kWords =
    R"({"results":{"channels":[{"alternatives":[{"words":[{"word":"one","start":0.0},{"word":"two","start":0.4},)"
    R"({"word":"three","start":0.9,"punctuated_word":"Three."}]}]}]}})";

class DeepgramRoad : public AudioArchive {
 protected:
  // Each call makes its own client, so a test can pass other timeouts. The progress lines pile up
  // in progress_ over the calls of one test.
  Result<CloudReading> read(std::vector<ReadingLine> l, net::ClientOptions options = deepgram_reading_client_options()) {
    auto client = net::HttpClient::create(options);
    return speak_with_deepgram(*client, fake_.origin(), "dg-key", "aura-2-arcas-en", l,
                               [this](int64_t d, int64_t t, const std::string& label) {
                                 progress_.push_back(fmt::format("{}/{} {}", d, t, label));
                               });
  }
  SpeechFake fake_;
  std::vector<std::string> progress_;
};

TEST_F(DeepgramRoad, SpeaksPartsJoinsAndTimesTheReading) {
  fake_.reply("/v1/speak", {200, speech_wav(std::string(24000, 'x')), "audio/wav"});
  fake_.reply("/v1/listen", {200, kWords});
  // Three parts, as neither join fits: 7 + 1 + 1999 is 2007, and 1999 + 1 + 5 is 2005.
  auto reading = read(lines({"one two", std::string(1999, 'z'), "three"}));
  ASSERT_TRUE(reading) << reading.error().message();
  EXPECT_EQ(reading->wav.size(), 44u + 3 * 24000);
  // The long line of z is not among the words heard, so it gets no start, and the search still
  // finds "three" after it at 0.9 seconds.
  EXPECT_EQ(reading->starts, (std::vector<LineStart>{{0, 0}, {2, 900}}));
  auto seen = fake_.seen();
  // Three speak requests, then one listen request that carries the joined audio, so the times
  // found apply to the whole reading and not to a single part.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/v1/speak?mip_opt_out=true&model=aura-2-arcas-en&encoding=linear16&sample_rate=24000&container=wav");
  EXPECT_EQ(seen[0].header("Authorization"), "Token dg-key");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"text":"one two"})");
  EXPECT_EQ(seen[3].target, "/v1/listen?mip_opt_out=true&model=nova-3&punctuate=true");
  EXPECT_EQ(seen[3].header("Content-Type"), "audio/wav");
  EXPECT_EQ(seen[3].body, reading->wav);
  // The total is one more than the number of parts, because timing counts as a step. Each report
  // comes before its step, so the last one says 3/4.
  EXPECT_EQ(progress_, (std::vector<std::string>{"0/4 Speaking part 1 of 3.", "1/4 Speaking part 2 of 3.",
                                                 "2/4 Speaking part 3 of 3.", "3/4 Timing the reading."}));
}

TEST_F(DeepgramRoad, RefusalsAndSilence) {
  struct Case {
    CannedReply speak, listen;
    std::string error;
  };
  // A 201 is refused even with a good WAV. An err_msg is shown only when it is a string; a number
  // falls back to the status. A failed listen request ends the reading as well, and a 200 with
  // HTML is caught by looking at the bytes.
  const Case cases[] = {
      {{201, speech_wav("ab"), "audio/wav"}, {200, kWords}, "Deepgram answered 201"},
      {{401, R"({"err_msg":"Invalid credentials."})"}, {200, kWords}, "Invalid credentials."},
      {{402, R"({"err_msg":7})"}, {200, kWords}, "Deepgram answered 402"},
      {{200, speech_wav("ab"), "audio/wav"}, {500, "{}"}, "Deepgram returned no words to time the reading by"},
      {{200, "<html>", "text/html"}, {200, kWords}, "the voice returned something that is not a WAV"},
  };
  for (const auto& c : cases) {
    fake_.reply("/v1/speak", c.speak);
    fake_.reply("/v1/listen", c.listen);
    auto reading = read(lines({"one"}));
    ASSERT_FALSE(reading) << c.error;
    EXPECT_EQ(reading.error().message(), c.error);
  }
  auto none = read({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "there is no text to read");

  // A service that accepts the connection and then says nothing is given up
  // long before it would answer.
  auto release = std::make_shared<std::promise<void>>();
  // Shared, since every handler call waits on its own copy, and calls may run on different server
  // threads.
  std::shared_future<void> released = release->get_future().share();
  fakes::LoopbackServer silent([released](httplib::Server& s) {
    s.Post(".*", [released](const httplib::Request&, httplib::Response&) { released.wait_for(60s); });
  });
  net::ClientOptions options = deepgram_reading_client_options();
  options.stall_timeout = 1s;
  auto client = net::HttpClient::create(options);
  auto started = std::chrono::steady_clock::now();
  auto given_up = speak_with_deepgram(*client, silent.origin(), "k", "v", lines({"one"}), nullptr);
  auto took = std::chrono::steady_clock::now() - started;
  // Released before the assertions, so a failing one cannot leave the server waiting for its
  // handler to run out its 60 seconds.
  release->set_value();
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().message().starts_with("Could not reach Deepgram: ")) << given_up.error().message();
  // The handler holds its answer for up to 60 seconds, so a time under 50 shows that the stall
  // timeout of 1 second ended the request.
  EXPECT_LT(took, 50s);
}

class NarrateJob : public DeepgramRoad {
 protected:
  void SetUp() override {
    DeepgramRoad::SetUp();
    add_doc({.id = "text-note", .title = "Plan", .modality = "text"});
    add_doc({.id = "audio-note", .title = "Call", .modality = "audio"});
    for (const char* doc : {"text-note", "audio-note"}) {
      // Both notes get the same three lines, the middle one blank. The times 100, 300 and 500
      // differ from any the readings give, so a test can see which were replaced.
      run(fmt::format("INSERT INTO segments(doc_id, ord, t_start_ms, t_end_ms, text) VALUES "
                      "('{0}', 0, 100, 200, 'one two'), ('{0}', 1, 300, 400, '   '), ('{0}', 2, 500, 600, 'three')",
                      doc));
    }
    services_.helper = [] { return fs::path(helper::testing::helper_path()); };
    // The job and the test share one store, so a key added later in a test is seen by the next
    // run.
    services_.secrets = secrets_;
    services_.deepgram_base = fake_.origin();
    services_.client = deepgram_reading_client_options();
    env_.db = db_;
    env_.media_dir = media_;
  }
  // This row is what sends a reading to Deepgram; without it the job uses the helper on this
  // machine.
  void use_deepgram() { run(R"(INSERT INTO settings(k, v) VALUES('settings', '{"narrateProvider":"deepgram"}'))"); }
  // Queues a reading with `replace` set and runs it on the calling thread, without a worker.
  Status narrate(const std::string& doc) {
    auto queued = document_narrate(*db_, doc, true);
    if (!queued) return fail(queued.error());
    jobs::Job j = job((*queued)["id"].get<std::string>());
    Status ran = run_narrate_job(services_, j, env_);
    // Done even when the run failed. While a job is still open, document_narrate answers null, and
    // taking an id from that on the next call would throw.
    run("UPDATE jobs SET state='done'");
    return ran;
  }
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  NarrateServices services_;
  jobs::WorkerEnv env_;
};

TEST_F(NarrateJob, ConsentThenKeyThenRequests) {
  use_deepgram();
  fake_.reply("/v1/speak", {200, speech_wav(std::string(48000, 'x')), "audio/wav"});
  fake_.reply("/v1/listen", {200, kWords});
  auto refused = narrate("text-note");
  ASSERT_FALSE(refused);
  // There is no key yet either, but the missing consent is reported first. The key is looked at
  // only once the Source allows sending.
  EXPECT_EQ(refused.error().message(),
            "Nothing may be sent to Deepgram from Source src. Turn that on in Settings, under Sources.");
  run("UPDATE sources SET cloud_narrate=1 WHERE id='src'");
  auto keyless = narrate("text-note");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(), "no credential stored for Deepgram");
  EXPECT_TRUE(fake_.seen().empty()) << "nothing left the machine";

  ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Deepgram, "dg-key"));
  ASSERT_TRUE(narrate("text-note"));
  EXPECT_EQ(*number("SELECT narration_ms FROM documents WHERE id='text-note'"), 1000) << "48,044 bytes";
  EXPECT_EQ(*text("SELECT narration_voice FROM documents WHERE id='text-note'"), "aura-2-arcas-en");
  // The blank line is not spoken and keeps its old 300, while the lines around it take the times
  // of the words heard.
  EXPECT_EQ(*text("SELECT group_concat(t_start_ms) FROM (SELECT t_start_ms FROM segments WHERE doc_id='text-note' ORDER BY ord)"),
            "0,300,900");
  std::string ledger = *text("SELECT processed_by FROM documents WHERE id='text-note'");
  EXPECT_NE(ledger.find(R"("vendor":"deepgram","payload":"text","purpose":"narrate")"), std::string::npos) << ledger;
  // 7 characters of "one two" and 5 of "three": the blank line and the joining line feed are not
  // billed as units.
  EXPECT_NE(ledger.find(R"("units":12,"unitKind":"characters")"), std::string::npos) << ledger;

  // A recording keeps the times of its own audio.
  run("UPDATE sources SET cloud_narrate=1");
  ASSERT_TRUE(narrate("audio-note"));
  EXPECT_EQ(*text("SELECT group_concat(t_start_ms) FROM (SELECT t_start_ms FROM segments WHERE doc_id='audio-note' ORDER BY ord)"),
            "100,300,500");
  // The reading itself is stored, with a 64-digit hex hash, even though the segment times stay as
  // they were.
  EXPECT_TRUE(text("SELECT narration_sha FROM documents WHERE id='audio-note'")->size() == 64);
}

TEST_F(NarrateJob, ReadsOnThisMachineWithTheHelper) {
  ASSERT_TRUE(narrate("text-note"));
  EXPECT_EQ(*text("SELECT narration_voice FROM documents WHERE id='text-note'"), "system");
  EXPECT_GT(*number("SELECT narration_ms FROM documents WHERE id='text-note'"), 0);
  EXPECT_EQ(*number("SELECT t_start_ms FROM segments WHERE doc_id='text-note' AND ord=0"), 0);
  EXPECT_GT(*number("SELECT t_start_ms FROM segments WHERE doc_id='text-note' AND ord=2"), 0);
  EXPECT_EQ(*number("SELECT t_start_ms FROM segments WHERE doc_id='text-note' AND ord=1"), 300) << "a blank line is not read";
}

// The program's stop ends a reading whose helper or Deepgram went quiet:
// the helper is killed, the request ended, and the job is left for the next
// launch rather than failed.
TEST_F(NarrateJob, TheProgramsStopEndsAReadingThatHangs) {
  helper::testing::TempDir dir;
  const fs::path started = dir.path() / "started";
  const fs::path hanging = hanging_helper(dir.path(), started);
  fakes::StallingServer deepgram("RIFF");
  ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Deepgram, "dg-key"));
  run("UPDATE sources SET cloud_narrate=1");
  // The helper goes first, because the settings row that chooses Deepgram stays in place once it
  // is written.
  for (bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "deepgram" : "helper");
    if (cloud) use_deepgram();
    services_.helper = [hanging] { return hanging; };
    services_.deepgram_base = deepgram.origin();
    // A new stop for each round; the one from the first round is already set and would end the
    // second before it reached the server.
    env_.stop = std::make_shared<jobs::WorkerStop>();
    auto queued = document_narrate(*db_, "text-note", true);
    ASSERT_TRUE(queued) << queued.error().message();
    jobs::Job j = job((*queued)["id"].get<std::string>());
    auto body = narrate_job_body(services_);
    auto outcome = std::async(std::launch::async, [&] { return body(j, env_); });
    // The stop is set only when the helper has started or the request has arrived, so what is
    // tested is the end of a reading under way.
    auto waiting = [&] { return cloud ? deepgram.requests() > 0 : fs::exists(started); };
    for (int i = 0; i < 6000 && !waiting(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiting());
    env_.stop->set();
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << "the stop did not end the reading";
    auto ended = outcome.get();
    ASSERT_TRUE(ended) << ended.error().message();
    // A stop is no error: the body returns a good outcome marked as interrupted, and no narration
    // is stored on the note.
    EXPECT_TRUE(ended->interrupted);
    EXPECT_FALSE(text("SELECT narration_sha FROM documents WHERE id='text-note'").has_value());
    // The interrupted job is still open and would keep the second round from queueing its own.
    run("UPDATE jobs SET state='done'");
  }
}

TEST_F(NarrateJob, TheCommandQueuesOneReadingAtATime) {
  add_doc({.id = "blank", .modality = "text"});
  // Spaces and a tab count as no text, so such a note is refused when the reading is asked for and
  // no job is queued.
  run("INSERT INTO segments(doc_id, ord, text) VALUES ('blank', 0, ' \t ')");
  auto blank = document_narrate(*db_, "blank", true);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "there is no text on that note to read \u2014 convert it first");
  EXPECT_EQ(document_narrate(*db_, "nope", false).error().message(), "not found: document nope");

  auto first = document_narrate(*db_, "text-note", false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["label"], "Reading \u201cPlan\u201d");
  EXPECT_EQ((*first)["unit"], "parts");
  auto second = document_narrate(*db_, "text-note", false);
  ASSERT_TRUE(second);
  // Asking again while a reading waits is not an error: null tells the caller that nothing new was
  // queued.
  EXPECT_TRUE(second->is_null());

  run("UPDATE jobs SET state='done'");
  // Any stored hash marks the note as narrated. The open job is closed first, or the answer would
  // be null instead of this refusal.
  run("UPDATE documents SET narration_sha='ab' WHERE id='text-note'");
  auto narrated = document_narrate(*db_, "text-note", false);
  ASSERT_FALSE(narrated);
  EXPECT_EQ(narrated.error().message(), "that note already has a reading \u2014 pass `replace` to make a new one");
  EXPECT_TRUE(document_narrate(*db_, "text-note", true));
}

}  // namespace
}  // namespace bm::audio
