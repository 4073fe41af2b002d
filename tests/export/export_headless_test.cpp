// The whole program: a rule saved over JSON Lines is found due by the
// scheduler's first tick, queued, and run by the export worker, which writes
// the files into a real folder.
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/child_process.h"
#include "core/json.h"
#include "tests/export/export_fixture.h"
#include "store/archive_open.h"

namespace bm::export_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::files_below;

// Seeds one note into a temporary home, starts the built program on that home, and talks to it in
// JSON lines over its standard input and output. The archive is closed before the program starts
// and opens it. After saving the rule, the test asks for nothing but the recent jobs, so the
// export has to come from the program's own scheduler. The files are checked only after the
// program has been told to end.
TEST(ExportHeadless, SchedulerTickQueuesADueRuleAndTheWorkerRunsIt) {
  store::testing::TempDir home;
  fs::path data = home.path() / ".local/share/com.brindlemoor";
  fs::path out = home.path() / "out";
  fs::create_directories(out);
  {
    auto db = store::open_archive_in(data);
    ASSERT_TRUE(db) << db.error().message();
    auto lock = (*db)->lock();
    store::testing::run_sql(*lock,
                            "INSERT OR IGNORE INTO sources (id, kind, enabled, display_name, "
                            "config, created_at) VALUES ('plaud', 'plaud', 0, 'Plaud', '{}', 0)");
    store::testing::DocSpec d;
    d.title = "Standup";
    d.captured_at = testing::kJan5;
    store::testing::add_doc(*lock, "n1", "plaud", d);
    store::testing::add_lines(*lock, "n1", {"we ship friday"});
  }
  ChildSpec spec;
  spec.program = std::string(BM_BIN_DIR) + "/brindlemoor";
  spec.args = {"--headless"};
  spec.env = {{"BRINDLEMOOR_HOME", home.path().string()}, {"NO_COLOR", "1"},
              {"BRINDLEMOOR_LOG", std::nullopt}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  // Sends one request and reads until the answer with the same id, passing over other lines. If no
  // line comes within 30 seconds or the output ends, it returns a null value, which the check
  // after the save reports as a failure.
  auto ask = [&](int id, const std::string& cmd, const Json& args) -> Json {
    Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
    EXPECT_TRUE(child->write_stdin(json_text(req) + "\n", 10s));
    for (;;) {
      auto line = child->read_line(30s);
      if (!line || !*line) return Json();
      Json v = Json::parse(**line);
      if (v.contains("id") && v["id"] == id) return v;
    }
  };
  Json rule = {{"id", ""}, {"kind", "export"}, {"name", "Plaud notes"},
               {"scope", {{"sourceId", "plaud"}}}, {"destDir", out.string()},
               {"nameTemplate", "{source}/{title}"}, {"formats", Json::array({"markdown"})},
               {"removeOnLeave", false}, {"backfilled", true}, {"paused", false},
               {"writtenCount", 0}, {"skippedCount", 0}, {"createdAt", 0}, {"updatedAt", 0}};
  rule["formats"] = Json::parse(R"([{"format":"markdown"}])");
  Json saved = ask(1, "export_rule_save", {{"rule", rule}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  // Nothing is queued by the save; the first tick comes a minute after start.
  Json job;
  // Thirty rounds of five seconds allow about 150 seconds, enough for the tick after one minute
  // and the run that follows it.
  for (int i = 0; i < 30 && job.is_null(); ++i) {
    std::this_thread::sleep_for(5s);
    // Each poll has its own id, so a late answer to an earlier one is not taken for this one.
    Json recent = ask(100 + i, "jobs_recent", {{"limit", 5}});
    for (const auto& j : recent["ok"])
      if (j["kind"] == "export" && j["state"] == "done") job = j;
  }
  // Closing the input asks the program to finish; its output is then drained so that it cannot
  // block on a full pipe while exiting.
  child->close_stdin();
  (void)child->drain(30s);
  (void)child->wait(30s);
  ASSERT_FALSE(job.is_null()) << child->stderr_text();
  EXPECT_EQ(job["label"], "Wrote 1 file");
  // The template "{source}/{title}" gives a subfolder from the display name "Plaud" and the file
  // from the title "Standup".
  EXPECT_EQ(files_below(out), std::vector<std::string>{"Plaud/Standup.md"});
  EXPECT_EQ(testing::read_file(out / "Plaud/Standup.md"),
            "# Standup\n\n*Plaud · 2026-01-05*\n\nwe ship friday\n");
}

}  // namespace
}  // namespace bm::export_
