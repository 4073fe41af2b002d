// The whole program in headless mode, as a child process with its own data
// directory: start-up, setup, the JSON Lines contract and crash repair.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/child_process.h"
#include "core/json.h"
#include "shell/headless_shell.h"
#include "search/chunk.h"
#include "search/reindex.h"
#include "search/vector_store.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/segments.h"
#include "tests/fakes/stalling_server.h"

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
    // Unique per process: other checkouts on this machine run the same tests.
    home_ = fs::path(::testing::TempDir()) /
            ("headless_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path data_dir() const { return home_ / ".local/share/com.brindlemoor"; }

  // The program on a home of its own (this test's unless given).
  static std::optional<ChildProcess> start(const fs::path& home,
                                           std::optional<fs::path> temp_dir = std::nullopt,
                                           std::optional<std::string> session_bus = std::nullopt) {
    ChildSpec spec;
    spec.program = std::string(BM_BIN_DIR) + "/brindlemoor";
    spec.args = {"--headless"};
    spec.env = {{"BRINDLEMOOR_HOME", home.string()}, {"NO_COLOR", "1"}, {"BRINDLEMOOR_LOG", std::nullopt}};
    if (temp_dir) spec.env.emplace_back("TMPDIR", temp_dir->string());
    if (session_bus) spec.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", *session_bus);
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child.has_value());
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  ProgramRun run(const std::string& input) { return run_on(home_, input); }

  static ProgramRun run_on(const fs::path& home, const std::string& input) {
    auto child = start(home);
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

// A recorder source "rec", made once per connection.
void add_recorder(store::Connection& conn) {
  ASSERT_TRUE(conn.exec("INSERT INTO sources (id, kind, display_name, config, created_at) "
                        "VALUES ('rec', 'recorder', '', '{}', 0)")
                  .has_value());
}

// An audio note of "rec" with one line per text, each a second long; indexed on request.
void add_note(store::Connection& conn, const std::string& id, const std::vector<std::string>& texts,
              bool indexed) {
  store::NewDocument doc{id, "rec", std::nullopt, "Note " + id, store::Modality::Audio, 1000,
                         std::nullopt, std::nullopt};
  ASSERT_TRUE(store::documents::upsert(conn, doc).has_value());
  std::vector<store::NewSegment> lines(texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    lines[k].t_start_ms = static_cast<int64_t>(k) * 1000;
    lines[k].t_end_ms = static_cast<int64_t>(k) * 1000 + 900;
    lines[k].text = texts[k];
  }
  ASSERT_TRUE(store::segments::replace_all(conn, id, lines).has_value());
  if (indexed) {
    ASSERT_TRUE(search::reindex_document_with(conn, *search::standard_chunker(), id).has_value());
  }
}

// Sends one request line and reads until the reply to `id` (null when none came).
Json exchange(ChildProcess& child, const std::string& line, const Json& id) {
  EXPECT_TRUE(child.write_stdin(line + "\n", 60s).has_value());
  for (;;) {
    auto got = child.read_line(60s);
    if (!got || !*got) return Json();
    auto parsed = parse_json_strict(**got);
    if (parsed && parsed->contains("id") && (*parsed)["id"] == id) return *parsed;
  }
}

// Closes input, reads what is left and waits for the exit.
ChildExit finish(ChildProcess& child) {
  child.close_stdin();
  while (true) {
    auto line = child.read_line(60s);
    if (!line || !*line) break;
  }
  EXPECT_TRUE(child.drain(60s).has_value());
  return child.wait(60s).value();
}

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
  EXPECT_EQ(store::read_schema_version(*conn).value(), store::current_schema_version());

  EXPECT_NE(r.log.find("media readable by the webview"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("vector extension ready sqlite_vec="), std::string::npos);
  EXPECT_EQ(r.log.find("requeued jobs"), std::string::npos);

  ASSERT_NE(reply(r, 1), nullptr);
  EXPECT_EQ((*reply(r, 1))["error"], "Command Search not found");
  EXPECT_EQ((*reply(r, 3))["error"], "Command search  not found");
  // Malformed, too deep, too large and invalid UTF-8 requests get clear
  // errors; those that are objects with an id get them under their id.
  ASSERT_NE(reply(r, 4), nullptr);
  EXPECT_EQ((*reply(r, 4))["error"], "bad data: recursion limit exceeded");
  ASSERT_NE(reply(r, 6), nullptr);
  EXPECT_EQ((*reply(r, 6))["error"], "The request is not JSON (column 40).");
  // A line over the cap keeps the id it starts with, though the rest is skipped unread.
  ASSERT_NE(reply(r, 5), nullptr);
  EXPECT_EQ((*reply(r, 5))["error"], "request too large: more than 16777216 bytes");
  int refusals = 0;
  for (const auto& l : r.lines) {
    if (l["id"].is_null()) {
      ++refusals;
      EXPECT_EQ(l["error"], "The request is not JSON (column 2).") << json_text(l);
    }
  }
  EXPECT_EQ(refusals, 1) << "not json";
}

// NO_COLOR unset, as in a service or a CI job: the log still goes into the
// pipe without a single escape byte.
TEST_F(Headless, LogIntoAPipeHasNoColour) {
  ChildSpec spec;
  spec.program = std::string(BM_BIN_DIR) + "/brindlemoor";
  spec.args = {"--headless"};
  spec.env = {{"BRINDLEMOOR_HOME", home_.string()}, {"NO_COLOR", std::nullopt}, {"BRINDLEMOOR_LOG", "info"}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  Json answer = exchange(*child, R"({"id":1,"cmd":"no_such_command","args":{}})", 1);
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  ASSERT_TRUE(finish(*child).success());
  const std::string log = child->stderr_text();
  ASSERT_NE(log.find(" INFO brindlemoor."), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// A start without a window loads nothing of the desktop (neither its module
// nor the GTK and WebKitGTK libraries it brings), and one that has decoded
// no audio has not loaded FFmpeg.
TEST_F(Headless, LoadsNeitherTheDesktopNorTheDecoderUntilUsed) {
  auto child = start(home_);
  ASSERT_TRUE(child.has_value());
  Json answer = exchange(*child, R"({"id":1,"cmd":"folders_list","args":{}})", 1);
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_NE(mapped.find("/brindlemoor"), std::string::npos) << "the program's own map was read";
  for (const char* library : {"brindlemoor-desktop.so", "libgtk-3.so", "libwebkit2gtk", "libjavascriptcoregtk",
                              "libkeybinder", "libavcodec", "libavformat"})
    EXPECT_EQ(mapped.find(library), std::string::npos) << library;
  ASSERT_TRUE(finish(*child).success());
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

TEST_F(Headless, RequestEnvelopeKeepsTheIdAndRefusesWhatCannotRun) {
  struct Case {
    std::string line;
    Json id;          // the id the answer carries
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"search","args":{"query":"x","filter":{"kinds":["plaud"],"kinds":[]}}})", 1,
       "invalid args `filter` for command `search`: duplicate field `kinds`"},
      {R"({"id":"two","cmd":"folder_create","args":{"name":"A","name":"B"}})", "two",
       "invalid args `name` for command `folder_create`: duplicate field `name`"},
      {R"({"id":3,"cmd":7})", 3, "bad request: `cmd` is integer `7`, expected text"},
      {R"({"id":4,"cmd":"folders_list","window":["main"]})", 4,
       "bad request: `window` is sequence, expected text"},
      {R"({"id":5,"cmd":"folders_list","args":"x"})", 5,
       "bad request: `args` is a string, expected an object"},
      {R"({"id":6,"id":7,"cmd":"folders_list"})", 7, "bad request: duplicate field `id`"},
      {R"({"id":8})", 8, "bad request: missing field `cmd`"},
      {R"({"cmd":"folder_create","args":{"name":"Without id"}})", nullptr,
       "bad request: missing field `id`"},
      {R"({"id":null,"cmd":"folder_create","args":{"name":"Null id"}})", nullptr,
       "bad request: missing field `id`"},
      {R"([{"id":9,"cmd":"folders_list"}])", nullptr, "bad request: expected a JSON object"},
      {std::string(R"({"id":10,"cmd":"folders_list"})") + '\0' + "{}", nullptr,
       "The request is not JSON (column 31)."},
      // Unreadable inside the arguments: still answered with the request's id.
      {R"({"id":11,"cmd":"folder_create","args":{"name":1e400}})", 11,
       "invalid args `name` for command `folder_create`: number overflow parsing '1e400'"},
      {R"({"id":12,"cmd":"folder_create","args":{"name":"\ud800"}})", 12,
       "The request is not JSON (column 54)."},
      {R"({"id":13,"cmd":"folder_create","args":{"name":)" + std::string(5000, '[') + std::string(5000, ']') + "}}",
       13, "bad data: recursion limit exceeded"},
      {R"({"id":14,"cmd":"jobs_recent","args":{"limit":1e999}})", 14,
       "invalid args `limit` for command `jobs_recent`: number overflow parsing '1e999'"},
      {R"({"id":15,"cmd":"search","args":{"query":"x","filter":{"dateFrom":-1E400}}})", 15,
       "invalid args `filter` for command `search`: number overflow parsing '-1E400'"},
      {R"({"id":16,"cmd":"folders_list","window":1e999})", 16,
       "bad request: number overflow parsing '1e999'"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  input += R"({"id":99,"cmd":"folders_list","args":{}})" "\n";
  ProgramRun r = run(input);
  ASSERT_TRUE(r.exit.success()) << r.log;
  // One answer per line. A search answers from a task, in its own time; every
  // other request is answered, in order, before the next is read.
  ASSERT_EQ(r.lines.size(), cases.size() + 1) << r.log;
  std::vector<Json> in_order;
  std::map<int64_t, Json> searches;
  for (const auto& l : r.lines) {
    if (l["id"] == 1 || l["id"] == 15) searches[l["id"].get<int64_t>()] = l;
    else in_order.push_back(l);
  }
  ASSERT_EQ(searches.size(), 2u);
  for (size_t i = 0, next = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    const bool search = cases[i].line.find(R"("cmd":"search")") != std::string::npos;
    const Json& answer = search ? searches[cases[i].id.get<int64_t>()] : in_order.at(next++);
    EXPECT_EQ(answer["id"], cases[i].id);
    EXPECT_EQ(answer["error"], cases[i].error);
  }
  // Nothing refused ran: only the seeded folder exists.
  const Json& folders = in_order.back()["ok"];
  ASSERT_EQ(folders.size(), 1u) << json_text(folders);
  EXPECT_EQ(folders[0]["id"], "system-clips");
}

// The largest body a note may have fits in a request; past the note's cap the
// note refuses it in its own words, past the request cap the line is refused.
TEST_F(Headless, TheLargestNoteBodyFitsInARequest) {
  auto child = start(home_);
  ASSERT_TRUE(child);
  Json made = exchange(*child, R"({"id":1,"cmd":"authored_note_create","args":{}})", 1);
  ASSERT_TRUE(made.contains("ok")) << json_text(made);
  const std::string doc = made["ok"]["docId"].get<std::string>();
  auto body_of = [](size_t bytes) {
    const std::string head = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")";
    const std::string tail = R"("}]}]})";
    std::string text;
    while (text.size() < bytes - head.size() - tail.size()) text += "ferry ";
    text.resize(bytes - head.size() - tail.size(), 'x');
    return head + text + tail;
  };
  auto save = [&](int id, size_t bytes) {
    std::string body = body_of(bytes);
    EXPECT_EQ(body.size(), bytes);
    Json request{{"id", id}, {"cmd", "authored_note_save"},
                 {"args", {{"docId", doc}, {"title", "Big"}, {"bodyJson", body}}}};
    return exchange(*child, json_text(request), id);
  };
  Json largest = save(2, 4'999'999);
  EXPECT_TRUE(largest.contains("ok")) << json_text(largest).substr(0, 300);
  EXPECT_EQ(save(3, 5'000'001)["error"], "This note is too large to save.");
  Json huge = exchange(*child, R"({"id":4,"cmd":"folders_list","pad":")" + std::string(20 << 20, 'x') + "\"}", 4);
  EXPECT_EQ(huge["error"], "request too large: more than 16777216 bytes");
  // Its id was read from the front; one that stands after the cut cannot be.
  Json late = exchange(*child, R"({"pad":")" + std::string(20 << 20, 'x') + R"(","id":5,"cmd":"folders_list"})",
                       nullptr);
  EXPECT_EQ(late["error"], "request too large: more than 16777216 bytes");
  EXPECT_TRUE(exchange(*child, R"({"id":6,"cmd":"folders_list","args":{}})", 6).contains("ok"));
  EXPECT_TRUE(finish(*child).success()) << child->stderr_text();
}

// The page prepared at launch is not answered once notes came in meanwhile.
TEST_F(Headless, SamplesLoadedBeforeTheFirstListingAreListed) {
  ProgramRun r = run(R"({"id":1,"cmd":"samples_load","args":{}})" "\n"
                     R"({"id":2,"cmd":"library_list","args":{}})" "\n"
                     R"({"id":3,"cmd":"sources_list","args":{}})" "\n");
  ASSERT_TRUE(r.exit.success()) << r.log;
  ASSERT_NE(reply(r, 1), nullptr);
  const int64_t loaded = (*reply(r, 1))["ok"].get<int64_t>();
  ASSERT_GT(loaded, 0);
  const Json& page = (*reply(r, 2))["ok"];
  EXPECT_EQ(page["total"], loaded) << json_text(page).substr(0, 300);
  EXPECT_EQ(page["rows"].size(), static_cast<size_t>(loaded));
  bool sample_source = false;
  for (const auto& source : (*reply(r, 3))["ok"]) sample_source |= source["kind"] == "sample";
  EXPECT_TRUE(sample_source) << "the list read at launch had no sample source";
}

// A run that stages a PDF for the helper leaves no private folder behind.
TEST_F(Headless, RunsThatStageAPdfLeaveNoTemporaryFolder) {
  const fs::path temp = home_ / "tmp";
  fs::create_directories(temp);
  const fs::path pdf = home_ / "scan.pdf";
  std::ofstream(pdf) << "%PDF-1.4 nothing else";
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename().string().starts_with("brindlemoor-")) names.push_back(e.path().filename());
    return names;
  };
  for (int run_no = 0; run_no < 3; ++run_no) {
    SCOPED_TRACE(run_no);
    auto child = start(home_, temp);
    ASSERT_TRUE(child);
    if (run_no == 0) {
      Json imported = exchange(*child, json_text(Json{{"id", 1}, {"cmd", "import_paths"},
                                                       {"args", {{"paths", {pdf.string()}}}}}), 1);
      ASSERT_TRUE(imported.contains("ok")) << json_text(imported);
    } else {
      // Converting again stages the same file once more.
      Json listed = exchange(*child, R"({"id":1,"cmd":"library_list","args":{}})", 1);
      ASSERT_EQ(listed["ok"]["rows"].size(), 1u) << json_text(listed);
      Json queued = exchange(*child, json_text(Json{{"id", 2}, {"cmd", "ink_convert"},
                                                     {"args", {{"docId", listed["ok"]["rows"][0]["id"]}}}}), 2);
      ASSERT_TRUE(queued.contains("ok")) << json_text(queued);
    }
    // The conversion has run once this run's job has ended (the file is no
    // PDF a reader opens, so it fails after staging).
    bool converted = false;
    for (int poll = 0; poll < 600 && !converted; ++poll) {
      Json recent = exchange(*child, R"({"id":4,"cmd":"jobs_recent","args":{}})", 4);
      int ended = 0;
      for (const auto& job : recent["ok"])
        if (job["kind"] == "ink-convert" && job["state"] != "queued" && job["state"] != "running") ++ended;
      converted = ended == run_no + 1;
      if (!converted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(converted);
    EXPECT_TRUE(finish(*child).success()) << child->stderr_text();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(Headless, OneRunningCopyPerDataDirectory) {
  auto first = start(home_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write_stdin("{\"id\":1,\"cmd\":\"folders_list\"}\n", 30s));
  auto ready = first->read_line(60s);
  ASSERT_TRUE(ready && *ready) << "the first copy did not answer";
  // A job the first copy is running.
  {
    auto conn = store::open_archive_connection(data_dir() / store::kArchiveFileName).value();
    ASSERT_TRUE(conn.exec("INSERT INTO jobs(id, kind, state, label, started_at, created_at) "
                          "VALUES ('j1', 'sync', 'running', 'Sync', 5, 1)")
                    .has_value());
  }
  ProgramRun second = run_on(home_, "{\"id\":1,\"cmd\":\"folders_list\"}\n");
  ASSERT_TRUE(second.exit.code.has_value());
  EXPECT_EQ(*second.exit.code, 101);
  EXPECT_NE(second.log.find("Failed to setup app: another copy of Brindlemoor is already running with "
                            "the data folder " + data_dir().string()),
            std::string::npos)
      << second.log;
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(second.log.find("requeued jobs"), std::string::npos) << second.log;

  // Another data directory runs beside it.
  fs::path other = home_ / "other";
  ProgramRun beside = run_on(other, "{\"id\":1,\"cmd\":\"folders_list\"}\n");
  EXPECT_TRUE(beside.exit.success()) << beside.log;
  EXPECT_EQ(beside.lines.size(), 1u);

  auto conn = store::open_archive_connection(data_dir() / store::kArchiveFileName).value();
  EXPECT_EQ(conn.query_text("SELECT state FROM jobs WHERE id='j1'").value(), "running")
      << "the second copy touched the first one's jobs";
  first->close_stdin();
  ASSERT_TRUE(first->drain(30s));
  EXPECT_TRUE(first->wait(30s).value().success()) << first->stderr_text();
  // The lock went with the first copy: a later start takes it.
  EXPECT_TRUE(run("").exit.success());
}

TEST_F(Headless, EndOfInputStopsAndJoinsBusyWorkers) {
  // Plenty of unindexed lines, so the index worker is sweeping when input ends.
  {
    auto db = store::open_archive_in(data_dir()).value();
    auto lock = db->lock();
    add_recorder(*lock);
    ASSERT_TRUE(lock->exec("BEGIN").has_value());
    for (int i = 0; i < 400; ++i) {
      std::string id = "n" + std::to_string(i);
      std::vector<std::string> texts;
      for (int k = 0; k < 20; ++k) texts.push_back("line " + std::to_string(k) + " of the ferry log for " + id);
      add_note(*lock, id, texts, false);
    }
    ASSERT_TRUE(lock->exec("COMMIT").has_value());
  }
  ProgramRun r = run("{\"id\":1,\"cmd\":\"jobs_active\"}\n");
  ASSERT_TRUE(r.exit.success()) << r.log;
  ASSERT_NE(reply(r, 1), nullptr);
  // Every started worker ended its loop and was joined before the process ended.
  for (const char* stopped :
       {"ingest worker stopped", "scheduler stopped", "export worker stopped", "index worker stopped",
        "embed worker stopped", "waveform worker stopped", "transcribe worker stopped", "download worker stopped",
        "narrate worker stopped", "ink worker stopped"})
    EXPECT_NE(r.log.find(stopped), std::string::npos) << stopped << "\n" << r.log;
  size_t joined = r.log.find("background work stopped threads=10");
  ASSERT_NE(joined, std::string::npos) << r.log;
  EXPECT_LT(r.log.find("index worker stopped"), joined);
}

// The launch page is read before the workers start; a note their launch
// recovery puts back from fetching to pending is not shown as it was.
TEST_F(Headless, FirstListingShowsWhatTheLaunchRecoveryRepaired) {
  {
    auto db = store::open_archive_in(data_dir()).value();
    auto lock = db->lock();
    add_recorder(*lock);
    add_note(*lock, "a", {"a line"}, false);
    add_note(*lock, "b", {"another line"}, false);
    ASSERT_TRUE(lock->exec("UPDATE documents SET status = 'fetching' WHERE id = 'a'").has_value());
  }
  ProgramRun r = run("{\"id\":1,\"cmd\":\"library_list\",\"args\":{\"limit\":10}}\n");
  ASSERT_TRUE(r.exit.success()) << r.log;
  const Json* page = reply(r, 1);
  ASSERT_NE(page, nullptr) << r.log;
  ASSERT_TRUE(page->contains("ok")) << page->dump();
  std::map<std::string, std::string> status;
  for (const auto& row : (*page)["ok"]["rows"]) status[row["id"]] = row["status"];
  EXPECT_EQ(status["a"], "pending") << page->dump();
  EXPECT_EQ(status.size(), 2u) << page->dump();
}

TEST_F(Headless, TranscriptionIsQueuedAndTheWorkerClosesTheJob) {
  {
    auto db = store::open_archive_in(data_dir()).value();
    auto lock = db->lock();
    add_recorder(*lock);
    add_note(*lock, "a", {"an old line"}, false);
  }
  auto child = start(home_);
  ASSERT_TRUE(child);
  // Sends one request and reads up to its reply (events and other lines skipped).
  int next_id = 0;
  auto ask = [&](const std::string& cmd, const Json& args) -> Json {
    int id = ++next_id;
    Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
    EXPECT_TRUE(child->write_stdin(json_text(req) + "\n", 30s).has_value());
    for (;;) {
      auto line = child->read_line(30s);
      if (!line || !*line) return Json();
      auto parsed = parse_json_strict(**line);
      if (parsed && parsed->contains("id") && (*parsed)["id"] == id) return *parsed;
    }
  };
  Json providers = ask("providers_list", Json::object());
  ASSERT_EQ(providers["ok"].size(), 4u);
  EXPECT_EQ(providers["ok"][3]["id"], "deepgram");
  EXPECT_EQ(ask("transcribe_documents", {{"docIds", {"a", "nope"}}})["error"], "not found: document nope");
  Json queued = ask("transcribe_document", {{"docId", "a"}});
  ASSERT_TRUE(queued["ok"].is_string()) << queued.dump();
  Json job;
  for (int i = 0; i < 100; ++i) {
    job = ask("job_get", {{"jobId", queued["ok"]}})["ok"];
    if (job["state"] != "queued" && job["state"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  // The note has no audio: the worker fails the job with a sentence saying
  // so, and the note with it.
  EXPECT_EQ(job["state"], "failed") << job.dump();
  EXPECT_EQ(job["error"], "The audio for this note has not been downloaded yet.");
  EXPECT_EQ(job["label"], "Transcribing Note a");
  child->close_stdin();
  EXPECT_TRUE(child->drain(30s).has_value());
  EXPECT_TRUE(child->wait(30s).value().success());
  auto db = store::open_archive_in(data_dir()).value();
  auto lock = db->lock();
  EXPECT_EQ(lock->query_text("SELECT status || '|' || error FROM documents WHERE id='a'").value(),
            "failed|The audio for this note has not been downloaded yet.");
  EXPECT_EQ(lock->query_i64("SELECT count(*) FROM segments WHERE doc_id='a'").value(), 1);
}

TEST_F(Headless, LaunchPrunesVectorsOfDeletedChunks) {
  // Vectors written for a note's chunks, then the chunks deleted under them.
  // A later note's chunk stays, so the index sweep, which indexes "a" again
  // at launch, gives its new chunk another id than the orphaned vector's.
  {
    auto db = store::open_archive_in(data_dir()).value();
    auto lock = db->lock();
    add_recorder(*lock);
    add_note(*lock, "a", {"the ferry leaves the harbour at dawn"}, true);
    add_note(*lock, "b", {"the gulls follow the ferry"}, true);
    std::vector<float> v(384, 0.0f);
    v[0] = 1.0f;
    auto chunks = lock->query_i64("SELECT min(id) FROM chunks WHERE doc_id = 'a'").value();
    ASSERT_TRUE(chunks.has_value());
    auto stored = search::store_chunk_vector(*lock, *chunks, v, 384);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    ASSERT_TRUE(lock->exec("DELETE FROM chunks WHERE doc_id = 'a'").has_value());
    ASSERT_GT(lock->query_i64("SELECT count(*) FROM vec_chunks").value().value_or(0), 0);
  }
  ProgramRun r = run("");
  ASSERT_TRUE(r.exit.success()) << r.log;
  EXPECT_NE(r.log.find("pruned vectors whose chunks are gone vectors="), std::string::npos) << r.log;
  auto conn = store::open_archive_in(data_dir()).value();
  auto lock = conn->lock();
  for (const char* table : {"chunk_vec_blob", "vec_chunks"})
    EXPECT_EQ(lock->query_i64(std::string("SELECT count(*) FROM ") + table).value(), 0) << table;
  // Nothing left to prune: nothing logged.
  EXPECT_EQ(run("").log.find("pruned vectors"), std::string::npos);
}

TEST_F(Headless, SearchFindsIndexedLinesAndHonoursTheTrash) {
  {
    auto db = store::open_archive_in(data_dir()).value();
    auto lock = db->lock();
    add_recorder(*lock);
    for (const char* id : {"live", "binned"})
      add_note(*lock, id, {std::string("the ferry <b>leaves</b> the harbour at dawn ") + id}, true);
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
    // Import rows: no worker claims them, so the ingest worker cannot take
    // them before the command does.
    auto conn = store::open_archive_connection(data_dir() / store::kArchiveFileName).value();
    ASSERT_TRUE(conn.exec("INSERT INTO jobs(id, kind, state, label, started_at, created_at) "
                          "VALUES ('j1', 'import', 'running', 'Import', 5, 1), "
                          "('j2', 'import', 'queued', 'Import', NULL, 2);"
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

// On a file system that takes no user attributes (ramfs, mounted in a mount
// namespace of the test's own), the start-up log and the backup command say
// what the backup choice means on Linux.
TEST_F(Headless, AFileSystemWithoutBackupMarksIsSaidPlainly) {
  ChildSpec spec;
  spec.program = "/usr/bin/unshare";
  spec.args = {"-m", "/bin/sh", "-c", "mount -t ramfs ramfs \"$1\" && exec \"$2\" --headless", "sh",
               home_.string(), std::string(BM_BIN_DIR) + "/brindlemoor"};
  spec.env = {{"BRINDLEMOOR_HOME", home_.string()}, {"NO_COLOR", "1"}, {"BRINDLEMOOR_LOG", std::nullopt}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  Json got = exchange(*child, R"({"id":1,"cmd":"set_time_machine_excluded","args":{"excluded":true}})", 1);
  if (got.is_null()) {
    finish(*child);
    GTEST_SKIP() << "no mount namespace of its own here: " << child->stderr_text();
  }
  const std::string refused = "The file system that holds the data folder " + data_dir().string() +
                              " does not take the mark that keeps a folder out of backups (the extended attribute "
                              "user.xdg.robots.backup), so backup tools that honour the mark will still copy the "
                              "archive.";
  EXPECT_EQ(got["error"], refused) << json_text(got);
  // Included is what a folder without marks already is.
  got = exchange(*child, R"({"id":2,"cmd":"set_time_machine_excluded","args":{"excluded":false}})", 2);
  EXPECT_EQ(got["ok"], false) << json_text(got);
  EXPECT_TRUE(finish(*child).success());
  EXPECT_NE(child->stderr_text().find("the backup choice could not be applied to the data folder error=" + refused),
            std::string::npos)
      << child->stderr_text();
}

// Not headless: the desktop start with no display at all takes the same
// failure road as any other start-up failure, before it touches the data.
TEST_F(Headless, DesktopStartWithoutADisplayFailsWithStatus101) {
  ChildSpec spec{std::string(BM_BIN_DIR) + "/brindlemoor", {}};
  spec.env = {{"BRINDLEMOOR_HOME", home_.string()}, {"NO_COLOR", "1"}, {"DISPLAY", std::nullopt},
              {"WAYLAND_DISPLAY", std::nullopt}, {"BRINDLEMOOR_LOG", std::nullopt}};
  spec.stdin_mode = ChildStream::Null;
  auto out = run_child(spec, "", ChildLimits{60s});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->exit.code.has_value());
  EXPECT_EQ(*out->exit.code, 101);
  EXPECT_EQ(out->stderr_text.rfind("running the application failed: ", 0), 0u) << out->stderr_text;
  EXPECT_FALSE(fs::exists(data_dir() / store::kArchiveFileName));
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

// The program beside a vec0.so that is not the pinned one (the real module
// with a byte appended) refuses it by its digest before making an archive,
// for a new data folder as for an existing one.
TEST_F(Headless, AWrongVectorModuleEndsTheStartBeforeTheArchiveIsMade) {
  const fs::path bin = fs::path(BM_BIN_DIR);
  if (!fs::exists(bin / "vec0.so")) GTEST_SKIP() << "no vec0.so beside the program";
  const fs::path here = home_ / "bin";
  fs::create_directories(here);
  std::error_code linked;
  fs::create_hard_link(bin / "brindlemoor", here / "brindlemoor", linked);
  if (linked) fs::copy_file(bin / "brindlemoor", here / "brindlemoor");
  fs::copy_file(bin / "vec0.so", here / "vec0.so");
  { std::ofstream(here / "vec0.so", std::ios::app | std::ios::binary) << '\0'; }

  auto start_beside = [&] {
    ChildSpec spec{(here / "brindlemoor").string(), {"--headless"}};
    spec.env = {{"BRINDLEMOOR_HOME", home_.string()}, {"NO_COLOR", "1"}, {"BRINDLEMOOR_LOG", std::nullopt}};
    auto out = run_child(spec, "{\"id\":1,\"cmd\":\"tags_list\"}\n", ChildLimits{60s});
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? *out : ChildOutput{};
  };
  const std::string refused = "Failed to setup app: sqlite-vec is not loaded: " + (here / "vec0.so").string() +
                              " was not loaded: its SHA-256 is ";
  ChildOutput fresh = start_beside();
  ASSERT_TRUE(fresh.exit.code.has_value()) << fresh.stderr_text;
  EXPECT_EQ(*fresh.exit.code, 101);
  EXPECT_NE(fresh.stderr_text.find(refused), std::string::npos) << fresh.stderr_text;
  EXPECT_NE(fresh.stderr_text.find(", but this build expects "), std::string::npos) << fresh.stderr_text;
  EXPECT_EQ(fresh.stdout_text, "");
  EXPECT_FALSE(fs::exists(data_dir() / store::kArchiveFileName));

  // An archive the real program made is refused the same way.
  ProgramRun made = run("{\"id\":1,\"cmd\":\"tags_list\"}\n");
  ASSERT_TRUE(made.exit.success()) << made.log;
  ChildOutput existing = start_beside();
  ASSERT_TRUE(existing.exit.code.has_value());
  EXPECT_EQ(*existing.exit.code, 101);
  EXPECT_NE(existing.stderr_text.find(refused), std::string::npos) << existing.stderr_text;
}

// Imports from a feed server that went silent wait on threads of their own:
// more of them than there are task threads still leave a quick command its
// answer while every import hangs.
TEST_F(Headless, StalledPodcastImportsHoldNoQuickCommand) {
  fakes::StallingServer feed("<?xml version=\"1.0\"?><rss");
  auto child = start(home_, std::nullopt, "unix:path=/nonexistent/brindlemoor-bus");
  ASSERT_TRUE(child);
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(child->write_stdin(json_text(Json{{"id", 100 + i}, {"cmd", "import_podcast"},
                                                  {"args", {{"url", feed.url(fmt::format("/feed{}.xml", i))}}}}) +
                                       "\n",
                                   30s));
  for (int i = 0; i < 6000 && feed.requests() < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(feed.requests(), 6) << "every import reached the feed server";
  // Replies come in order of arrival: no import may answer before the quick one.
  ASSERT_TRUE(child->write_stdin("{\"id\":1,\"cmd\":\"key_presence\",\"args\":{}}\n", 30s));
  auto next_reply = [&]() -> Json {
    for (;;) {
      auto line = child->read_line(60s);
      if (!line || !*line) return Json();
      auto parsed = parse_json_strict(**line);
      if (parsed && parsed->contains("id")) return *parsed;
    }
  };
  Json presence = next_reply();
  ASSERT_EQ(presence.value("id", Json()), 1) << json_text(presence);
  ASSERT_TRUE(presence.contains("ok")) << json_text(presence);
  EXPECT_EQ(presence["ok"].size(), 9u);
  // The imports were still waiting: they answer only once the server lets go.
  feed.release();
  std::set<int64_t> imports;
  while (imports.size() < 6) {
    Json line = next_reply();
    ASSERT_FALSE(line.is_null()) << imports.size() << " imports answered";
    imports.insert(line["id"].get<int64_t>());
  }
  EXPECT_EQ(imports, (std::set<int64_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_TRUE(finish(*child).success()) << child->stderr_text();
}

}  // namespace
}  // namespace bm::app
