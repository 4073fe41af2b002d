// An export run killed between its steps, as a real process: this test
// program starts itself again to run the rule and kill itself at a step of a
// batch. Whatever the step and however the notes change meanwhile, the next
// run rewrites the files in place: every file is in the ledger with the hash
// of what it holds, and no note gets a second, stepped copy.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/child_process.h"
#include "core/ids.h"
#include "export/export_commands.h"
#include "export/export_ledger.h"
#include "export/export_run.h"
#include "export/renderers.h"
#include "export/rule_scope.h"
#include "store/archive_open.h"
#include "tests/export/export_fixture.h"

namespace bm::export_ {
namespace {

using testing::ExportArchive;
using testing::files_below;
using testing::kJan5;
using testing::read_file;
namespace fs = std::filesystem;

constexpr const char* kChildVariable = "BM_EXPORT_KILL_RUN";
constexpr int kNotes = 5;

// "<data dir>\n<rule id>\n<job id>\n<step>"
struct ChildOrder {
  std::string data_dir, rule_id, job_id;
  SweepStep step = SweepStep::LedgerChanged;
};

std::optional<ChildOrder> child_order() {
  const char* text = std::getenv(kChildVariable);
  if (!text) return std::nullopt;
  std::vector<std::string> parts;
  std::string rest = text;
  for (size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1))
    parts.push_back(rest.substr(0, at));
  parts.push_back(rest);
  if (parts.size() != 4) return std::nullopt;
  return ChildOrder{parts[0], parts[1], parts[2],
                    parts[3] == "placed" ? SweepStep::FilesPlaced : SweepStep::LedgerChanged};
}

// Runs in the child only: the rule's run, killed at the ordered step.
TEST(ExportKilledRun, Child) {
  auto order = child_order();
  if (!order) GTEST_SKIP() << "started by ExportKill only";
  auto db = store::open_archive_in(order->data_dir);
  ASSERT_TRUE(db) << db.error().message();
  jobs::WorkerStop stop;
  RunContext ctx{db->get(), order->job_id, &stop};
  ctx.steps = [&](SweepStep step) {
    if (step == order->step) ::raise(SIGKILL);
  };
  auto report = run_export_rule(ctx, order->rule_id, false);
  FAIL() << "the run ended without reaching its step: "
         << (report ? summarize_export_run(*report) : report.error().message());
}

class ExportKill : public ExportArchive {
 protected:
  void SetUp() override {
    ExportArchive::SetUp();
    out_ = out_dir();
    for (int i = 1; i <= kNotes; ++i) {
      std::string id = fmt::format("n{}", i);
      add_note(id, fmt::format("Note {}", i), kJan5 + i * 60'000, {{0, 1000, "S", "first words"}});
      tag(id, "work");
    }
    auto r = rule_for_tag("work", out_, {{ExportFormat::Markdown}, {ExportFormat::Srt}});
    r.name_template = "{title}";
    auto stored = save_export_rule(*db_, r);
    ASSERT_TRUE(stored) << stored.error().message();
    rule_ = *stored;
    exec("UPDATE export_rules SET backfilled=1");
  }

  std::string new_job() {
    auto lock = db_->lock();
    return enqueue_export_job(*lock, rule_, false).value();
  }
  // Every run re-renders everything, however recent the last sweep.
  void forget_last_sweep() { exec("UPDATE export_rules SET last_sweep_at=NULL"); }
  void say(const std::string& words) { exec("UPDATE segments SET text='" + words + "'"); }

  Result<ExportRunReport> run_here(bool sweep = true) {
    if (sweep) forget_last_sweep();
    jobs::WorkerStop stop;
    return run_export_rule(RunContext{db_.get(), new_job(), &stop}, rule_.id, false);
  }

  // The rule's run in a child process of this program, killed at `step`;
  // without `sweep`, the last sweep is left as recent as it was.
  void run_killed_at(SweepStep step, bool sweep = true) {
    if (sweep) forget_last_sweep();
    ChildSpec spec;
    spec.program = fs::read_symlink("/proc/self/exe").string();
    spec.args = {"--gtest_filter=ExportKilledRun.Child"};
    spec.env.emplace_back(kChildVariable,
                          fmt::format("{}\n{}\n{}\n{}", (tmp_.path() / "data").string(), rule_.id,
                                      new_job(), step == SweepStep::FilesPlaced ? "placed" : "ledger"));
    auto out = run_child(spec, "", ChildLimits{std::chrono::milliseconds(120'000)});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->exit.signal, std::optional<int>(SIGKILL)) << out->stdout_text << out->stderr_text;
  }

  std::vector<LedgerEntry> ledger() {
    auto lock = db_->lock();
    return export_ledger_for_rule(*lock, rule_.id).value();
  }

  fs::path out_;
  ExportRule rule_;
};

TEST_F(ExportKill, AKilledRewriteIsFinishedInPlaceByTheNextRun) {
  auto first = run_here();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->written, 2 * kNotes);
  const std::vector<std::string> names = files_below(out_);

  // Each kill follows a change of every note, and the notes change again
  // before the next run, so a file left behind holds neither the old nor the
  // current rendering.
  const SweepStep steps[] = {SweepStep::LedgerChanged, SweepStep::FilesPlaced,
                             SweepStep::LedgerChanged, SweepStep::FilesPlaced,
                             SweepStep::FilesPlaced,   SweepStep::LedgerChanged};
  int round = 0;
  for (SweepStep step : steps) {
    say(fmt::format("words of round {}", ++round));
    run_killed_at(step);
    if (HasFatalFailure()) return;
  }
  say("the last words");
  auto last = run_here();
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->written, 0);
  EXPECT_EQ(last->updated, 2 * kNotes);

  EXPECT_EQ(files_below(out_), names);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), names.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string bytes = read_file(row.path);
    EXPECT_EQ(sha256_hex(bytes), row.content_sha256);
    EXPECT_FALSE(row.pending_sha256);
    EXPECT_NE(bytes.find("the last words"), std::string::npos);
  }
}

// Notes that came in after a recent sweep, and the run that writes them
// killed twice after its ledger hold: rows of files that never arrived leave
// their notes with nothing written, so the run that resumes writes them all at
// the names their rows claimed, without waiting for the next sweep.
TEST_F(ExportKill, NewFilesAKilledRunNeverPlacedAreWrittenByTheResumedRun) {
  auto first = run_here();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->written, 2 * kNotes);
  for (int i = kNotes + 1; i <= 2 * kNotes; ++i) {
    std::string id = fmt::format("n{}", i);
    add_note(id, fmt::format("Note {}", i), kJan5 + i * 60'000, {{0, 1000, "S", "later words"}});
    tag(id, "work");
  }
  for (int kill = 0; kill < 2; ++kill) {
    run_killed_at(SweepStep::LedgerChanged, /*sweep=*/false);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(files_below(out_).size(), 2u * kNotes) << "the killed runs placed no file";

  auto resumed = run_here(/*sweep=*/false);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->written, 2 * kNotes);
  EXPECT_EQ(resumed->updated + resumed->unchanged, 0) << "the earlier notes were not swept";
  auto names = files_below(out_);
  EXPECT_EQ(names.size(), 4u * kNotes);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Note 10.md"), 1) << "written at its claimed name";
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 4u * kNotes);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(sha256_hex(read_file(row.path)), row.content_sha256);
    EXPECT_FALSE(row.pending_sha256);
  }
}

}  // namespace
}  // namespace bm::export_
