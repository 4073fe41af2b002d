// The recorder and narration as a user drives them: the real program in
// headless mode, the real helper recording from a private PulseAudio server
// and reading with espeak-ng. A clip left by an interrupted run becomes a
// note at launch, a recording becomes a note with its transcription queued,
// and a reading is stored with its line times by the narrate worker.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/segments.h"
#include "tests/helper/audio_pulse_server.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Low byte first, as WAV header fields need. The braces build a string of exactly four chars, so
// zero bytes survive: 48000 (0xBB80) gives 80 BB 00 00, and le32(0) gives four NULs, not an empty
// string.
std::string le32(uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}

class RecorderHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs side by side apart; clearing the folder first drops what an
    // earlier process with the same id left.
    home_ = fs::path(::testing::TempDir()) / ("recorder_headless_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  // Must be the place the program uses below BRINDLEMOOR_HOME, as the test fills it before the
  // launch.
  fs::path data_dir() const { return home_ / ".local/share/com.brindlemoor"; }

  // Sends one request and reads up to its reply; channel messages are kept.
  Json ask(ChildProcess& child, const std::string& cmd, const Json& args = Json::object()) {
    int id = ++next_id_;
    EXPECT_TRUE(child.write_stdin(json_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n", 30s));
    for (;;) {
      // The limit holds for each line, not for the whole reply. A failed read, or one without a
      // line, gives a null Json.
      auto line = child.read_line(60s);
      if (!line || !*line) return Json();
      auto parsed = parse_json_strict(**line);
      if (!parsed) continue;
      // Messages are kept in arrival order and only while some ask() is reading, so channel_ grows
      // as a side effect of waiting for replies.
      if (parsed->contains("channel")) channel_.push_back(*parsed);
      if (parsed->contains("id") && (*parsed)["id"] == id) return *parsed;
    }
  }

  fs::path home_;
  int next_id_ = 0;
  std::vector<Json> channel_;
};

TEST_F(RecorderHeadless, RecordsRecoversAndReadsAloud) {
  // Declared before the child, so it is destroyed after it.
  helper::testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  {
    // The block gives up the lock and this handle on the archive before the program is started on
    // the same folder.
    auto db = store::open_archive_in(data_dir()).value();
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec("INSERT INTO sources (id, kind, display_name, config, created_at) "
                           "VALUES ('notes', 'authored', 'Notes', '{}', 0)"));
    store::NewDocument doc{"memo", "notes", std::nullopt, "Memo", store::Modality::Text, 1000, {}, {}};
    ASSERT_TRUE(store::documents::upsert(*lock, doc));
    std::vector<store::NewSegment> lines(3);
    lines[0].text = "Buy bread and milk.";
    lines[1].text = "Call the ferry office.";
    lines[2].text = "Water the plants.";
    ASSERT_TRUE(store::segments::replace_all(*lock, "memo", lines));
  }
  // A clip an interrupted run left: one second whose header was never updated.
  fs::create_directories(data_dir() / "recordings");
  // The header says mono, 16 bits, 48000 samples and so 96000 bytes a second, which makes the
  // 96000 data bytes one second. Its sizes still describe an empty clip: 36 for RIFF, 0 for data.
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the launch.
  std::ofstream(data_dir() / "recordings" / "clip-1700000000000-1b4e28ba-2fa1-11d2-883f-0016d3cca427.wav",
                std::ios::binary)
      << "RIFF" << le32(36) << "WAVEfmt " << le32(16) << std::string("\x01\x00\x01\x00", 4) << le32(48000)
      << le32(96000) << std::string("\x02\x00\x10\x00", 4) << "data" << le32(0) << std::string(96000, '\x02');

  ChildSpec spec;
  spec.program = std::string(BM_BIN_DIR) + "/brindlemoor";
  spec.args = {"--headless"};
  spec.env = {{"BRINDLEMOOR_HOME", home_.string()}, {"NO_COLOR", "1"}, {"BRINDLEMOOR_LOG", std::nullopt},
              {"PULSE_SERVER", pulse.env()[0].second}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);

  // Asked before anything is recorded, so the one id can only come from the clip on disk.
  Json clips = ask(*child, "document_ids", {{"filter", {{"folderIds", {"system-clips"}}}}});
  ASSERT_EQ(clips["ok"].size(), 1u) << json_text(clips);

  Json started = ask(*child, "recorder_start", {{"title", "Tone"}, {"channel", 3}});
  ASSERT_EQ(started["ok"], nullptr) << json_text(started);
  Json status;
  // Starting returns before there is audio, so this polls until half a second has been recorded:
  // up to 400 tries with 25 ms between them.
  for (int i = 0; i < 400; ++i) {
    status = ask(*child, "recorder_status");
    if (status["ok"]["elapsedMs"].get<int64_t>() >= 500) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status["ok"]["recording"], true) << json_text(status);
  Json stopped = ask(*child, "recorder_stop");
  ASSERT_TRUE(stopped["ok"].is_string()) << json_text(stopped);
  ASSERT_FALSE(channel_.empty());
  EXPECT_EQ(channel_.front()["channel"], 3);
  EXPECT_EQ(channel_.front()["message"]["type"], "started");
  // The last message kept is from before the reply to recorder_stop, so this also checks that
  // "stopped" is sent ahead of that reply.
  EXPECT_EQ(channel_.back()["message"]["type"], "stopped");
  Json note = ask(*child, "document_get", {{"docId", stopped["ok"]}});
  EXPECT_EQ(note["ok"]["title"], "Tone");
  EXPECT_EQ(note["ok"]["sourceKind"], "recorder");

  Json queued = ask(*child, "document_narrate", {{"docId", "memo"}});
  ASSERT_TRUE(queued["ok"].is_object()) << json_text(queued);
  Json memo;
  // The command only queues the reading; a stored narrationSha is the sign that the worker is
  // done.
  for (int i = 0; i < 600; ++i) {
    memo = ask(*child, "document_get", {{"docId", "memo"}});
    if (!memo["ok"]["narrationSha"].is_null()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(memo["ok"]["narrationVoice"], "system") << json_text(memo);
  EXPECT_GT(memo["ok"]["narrationMs"].get<int64_t>(), 0);
  Json segments = ask(*child, "document_segments", {{"docId", "memo"}});
  ASSERT_EQ(segments["ok"].size(), 3u);
  EXPECT_EQ(segments["ok"][0]["tStartMs"], 0);
  EXPECT_GT(segments["ok"][2]["tStartMs"].get<int64_t>(), segments["ok"][1]["tStartMs"].get<int64_t>());

  // Closed input is the only signal to end that the test gives. The remaining output is read
  // before the wait, since a child blocked on a full pipe would not exit.
  child->close_stdin();
  EXPECT_TRUE(child->drain(60s));
  auto exit = child->wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

}  // namespace
}  // namespace bm::app
