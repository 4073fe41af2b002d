// The whole program in headless mode, as a child process with its own data
// directory: start-up, setup, the JSON Lines contract and crash repair.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json.h"
#include "shell/headless_shell.h"
#include "search/chunk.h"
#include "search/reindex.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/segments.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProgramRun {
  ChildExit exit;
  std::vector<Json> lines;
  std::string log;
};

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(::testing::TempDir()) /
            ("headless_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path data_dir() const { return home_ / ".local/share/com.brindlemoor"; }

  ProgramRun run(const std::string& input) {
    ChildSpec spec;
    spec.program = std::string(BM_BIN_DIR) + "/brindlemoor";
    spec.args = {"--headless"};
    spec.env = {{"BRINDLEMOOR_HOME", home_.string()}, {"NO_COLOR", "1"}, {"BRINDLEMOOR_LOG", std::nullopt}};
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(child->write_stdin(input, 30s).has_value());
    child->close_stdin();
    ProgramRun r;
    for (;;) {
      auto line = child->read_line(30s);
      if (!line || !*line) break;
      auto parsed = parse_json_strict(**line);
      EXPECT_TRUE(parsed.has_value()) << **line;
      if (parsed) r.lines.push_back(*parsed);
    }
    EXPECT_TRUE(child->drain(30s).has_value());
    r.exit = child->wait(30s).value();
    r.log = child->stderr_text();
    return r;
  }

  fs::path home_;
};

const Json* reply(const ProgramRun& r, int id) {
  for (const auto& l : r.lines)
    if (l.contains("id") && l["id"] == id) return &l;
  return nullptr;
}

TEST_F(Headless, FirstStartBuildsTheDataDirectoryAndAnswersLines) {
  std::string big(shell::HeadlessShell::kMaxRequestBytes, 'x');
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string input = R"({"id":1,"cmd":"Search","args":{}})" "\n"
                      "not json\n"
                      R"({"id":3,"cmd":"search ","args":{}})" "\n"
                      R"({"id":4,"cmd":"tags_list","args":)" + deep + "}\n" +
                      R"({"id":5,"cmd":"tags_list","args":{"q":")" + big + "\"}}\n" +
                      "{\"id\":6,\"cmd\":\"tags_list\",\"args\":{\"q\":\"\xff\xfe\"}}\n";
  ProgramRun r = run(input);
  ASSERT_TRUE(r.exit.success()) << r.log;
  EXPECT_TRUE(fs::is_directory(data_dir() / "media"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "recordings"));
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto conn = store::open_archive_connection(data_dir() / store::kArchiveFileName);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(store::read_schema_version(*conn).value(), 24);

  EXPECT_NE(r.log.find("media readable by the webview"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("vector extension ready sqlite_vec="), std::string::npos);
  EXPECT_EQ(r.log.find("requeued jobs"), std::string::npos);

  ASSERT_NE(reply(r, 1), nullptr);
  EXPECT_EQ((*reply(r, 1))["error"], "Command Search not found");
  EXPECT_EQ((*reply(r, 3))["error"], "Command search  not found");
  // Malformed, too deep, too large and invalid UTF-8 requests get clear errors.
  int refusals = 0;
  for (const auto& l : r.lines) {
    if (l["id"].is_null()) {
      ++refusals;
      std::string e = l["error"].get<std::string>();
      EXPECT_TRUE(e.find("bad data") == 0 || e.find("request too large") == 0) << e;
    }
  }
  EXPECT_EQ(refusals, 4) << "not json, too deep, too large, invalid UTF-8";
}

TEST_F(Headless, ArgumentKindsThroughTheShell) {
  struct Case {
    const char* request;  // cmd and args
    const char* field;    // "ok" or "error"
    Json expected;
  };
  const std::vector<Case> cases = {
      {R"("cmd":"folder_create","args":{"name":"Work"})", "ok", nullptr},
      {R"("cmd":"folder_create","args":{})", "error",
       "invalid args `name` for command `folder_create`: command folder_create missing required key name"},
      {R"("cmd":"folder_create","args":{"name":null})", "error",
       "invalid args `name` for command `folder_create`: invalid type: null, expected a string"},
      {R"("cmd":"folder_create","args":{"name":"X","parentId":7})", "error",
       "invalid args `parentId` for command `folder_create`: invalid type: integer `7`, expected a string"},
      {R"("cmd":"folders_list","args":{"includeDeleted":"yes"})", "error",
       "invalid args `includeDeleted` for command `folders_list`: invalid type: string \"yes\", expected a boolean"},
      {R"("cmd":"jobs_recent","args":{"limit":-1})", "error",
       "invalid args `limit` for command `jobs_recent`: invalid value: integer `-1`, expected u64"},
      {R"("cmd":"jobs_recent","args":{"limit":1.5})", "error",
       "invalid args `limit` for command `jobs_recent`: invalid type: floating point `1.5`, expected u64"},
      {R"("cmd":"jobs_recent","args":{"limit":null})", "ok", Json::array()},
      {R"("cmd":"job_get","args":{"jobId":"none"})", "ok", nullptr},
      {R"("cmd":"job_get","args":{})", "error",
       "invalid args `jobId` for command `job_get`: command job_get missing required key jobId"},
      {R"("cmd":"queue_recover","args":{"jobId":"j","action":"later"})", "error",
       "invalid args `action` for command `queue_recover`: unknown variant `later`, expected one of "
       "`retry`, `open-note`, `open-main`"},
      {R"("cmd":"Job_get","args":{})", "error", "Command Job_get not found"},
      {R"("cmd":"queue_window_open","args":{"extra":1})", "ok", nullptr},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i)
    input += "{\"id\":" + std::to_string(i) + "," + cases[i].request + "}\n";
  ProgramRun r = run(input);
  ASSERT_TRUE(r.exit.success()) << r.log;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json* line = reply(r, static_cast<int>(i));
    ASSERT_NE(line, nullptr) << cases[i].request;
    ASSERT_TRUE(line->contains(cases[i].field)) << cases[i].request << " -> " << json_text(*line);
    if (!cases[i].expected.is_null() || std::string(cases[i].field) == "error") {
      EXPECT_EQ((*line)[cases[i].field], cases[i].expected) << cases[i].request;
    }
  }
}

TEST_F(Headless, SearchFindsIndexedLinesAndHonoursTheTrash) {
  {
    auto db = store::open_archive_in(data_dir()).value();
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec("INSERT INTO sources (id, kind, display_name, config, created_at) "
                           "VALUES ('rec', 'recorder', '', '{}', 0)")
                    .has_value());
    for (const char* id : {"live", "binned"}) {
      store::NewDocument doc{id, "rec", std::nullopt, std::string("Note ") + id,
                             store::Modality::Audio, 1000, std::nullopt, std::nullopt};
      ASSERT_TRUE(store::documents::upsert(*lock, doc).has_value());
      std::vector<store::NewSegment> lines(1);
      lines[0].t_start_ms = 0;
      lines[0].t_end_ms = 4000;
      lines[0].text = std::string("the ferry <b>leaves</b> the harbour at dawn ") + id;
      ASSERT_TRUE(store::segments::replace_all(*lock, id, lines).has_value());
      ASSERT_TRUE(search::reindex_document_with(*lock, *search::standard_chunker(), id).has_value());
    }
    ASSERT_TRUE(lock->exec("UPDATE documents SET deleted_at = 5 WHERE id = 'binned'").has_value());
  }
  ProgramRun r = run(R"({"id":1,"cmd":"search","args":{"query":"harbour"}})" "\n"
                     R"({"id":2,"cmd":"search","args":{"query":"harbour","filter":{"trash":"both"}}})" "\n"
                     R"({"id":3,"cmd":"search","args":{"query":"\"harbour\" OR NEAR( *","limit":2}})" "\n");
  ASSERT_TRUE(r.exit.success()) << r.log;
  const Json& live_only = (*reply(r, 1))["ok"];
  ASSERT_EQ(live_only.size(), 1u) << json_text(live_only);
  EXPECT_EQ(live_only[0]["docId"], "live");
  std::string snippet = live_only[0]["snippet"].get<std::string>();
  EXPECT_EQ(snippet.find("<b>leaves"), std::string::npos) << "stored markup is escaped: " << snippet;
  EXPECT_EQ((*reply(r, 2))["ok"].size(), 2u);
  EXPECT_TRUE((*reply(r, 3)).contains("ok")) << json_text(*reply(r, 3));
}

TEST_F(Headless, CrashLeftoversAreRepairedAtTheNextStart) {
  ASSERT_TRUE(run("").exit.success());
  {
    auto conn = store::open_archive_connection(data_dir() / store::kArchiveFileName).value();
    ASSERT_TRUE(conn.exec("INSERT INTO jobs(id, kind, state, label, started_at, created_at) "
                          "VALUES ('j1', 'sync', 'running', 'Sync', 5, 1), "
                          "('j2', 'sync', 'queued', 'Sync', NULL, 2);"
                          "INSERT INTO documents (id, source_id, title, modality, status, "
                          "captured_at, created_at, updated_at) "
                          "VALUES ('half', 'recorder', 'Half fetched', 'audio', 'fetching', 1, 1, 1)")
                    .has_value());
  }
  ProgramRun r = run(R"({"id":1,"cmd":"job_cancel","args":{"jobId":"j2"}})" "\n");
  ASSERT_TRUE(r.exit.success()) << r.log;
  EXPECT_NE(r.log.find("requeued jobs interrupted by a previous run requeued=1"), std::string::npos)
      << r.log;
  bool event_seen = false;
  for (const auto& l : r.lines)
    if (l.contains("event") && l["event"] == "archive-changed" && l["target"].is_null()) event_seen = true;
  EXPECT_TRUE(event_seen) << "job_cancel emits archive-changed to every window";
  EXPECT_TRUE((*reply(r, 1))["ok"].is_null());
  auto conn = store::open_archive_connection(data_dir() / store::kArchiveFileName).value();
  EXPECT_EQ(conn.query_text("SELECT state FROM jobs WHERE id='j2'").value(), "cancelled");
  EXPECT_EQ(conn.query_text("SELECT status FROM documents WHERE id='half'").value(), "pending")
      << "a document left fetching goes back to pending";
  EXPECT_FALSE(conn.query_i64("SELECT started_at FROM jobs WHERE id='j1'").value().has_value());
}

TEST_F(Headless, AnUnopenableArchiveEndsTheStart) {
  fs::create_directories(data_dir());
  {
    std::ofstream f(data_dir() / store::kArchiveFileName);
    f << std::string(4096, 'j');
  }
  ProgramRun r = run("{\"id\":1,\"cmd\":\"tags_list\"}\n");
  ASSERT_TRUE(r.exit.code.has_value());
  EXPECT_EQ(*r.exit.code, 101);
  EXPECT_NE(r.log.find("Failed to setup app: database: "), std::string::npos) << r.log;
  EXPECT_TRUE(r.lines.empty()) << "no command is answered before setup succeeds";
  std::ifstream f(data_dir() / store::kArchiveFileName);
  std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, std::string(4096, 'j')) << "the file is left untouched";
}

}  // namespace
}  // namespace bm::app
