// A run's notes a batch at a time, on a real archive and real folders: what
// changes between a batch's read and its ledger change is planned again and
// never written from what the note no longer says; a write that fails part
// way through a batch leaves the notes after it as they were; and commands
// get the archive lock while a sweep runs.
#include "export/export_sweep.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/ids.h"
#include "export/export_commands.h"
#include "export/export_run.h"
#include "export/rule_scope.h"
#include "jobs/queue.h"
#include "store/settings_store.h"
#include "tests/export/export_fixture.h"

namespace bm::export_ {
namespace {

using testing::ExportArchive;
using testing::files_below;
using testing::kJan5;
using testing::read_file;
using testing::write_text;
namespace fs = std::filesystem;

constexpr int64_t kDay = 86'400'000;
// The three notes in one batch, however slowly they are read.
constexpr BatchLimits kWholeBatch{3, std::chrono::hours(1)};

class ExportSweep : public ExportArchive {
 protected:
  void SetUp() override {
    ExportArchive::SetUp();
    out_ = out_dir();
    for (int i = 1; i <= 3; ++i) {
      std::string id = "a" + std::to_string(i);
      add_note(id, "A" + std::to_string(i), kJan5 + i * kDay, {{0, 1000, "S", "first words"}});
      tag(id, "work");
    }
    auto r = rule_for_tag("work", out_, {{ExportFormat::Markdown}, {ExportFormat::Srt}});
    r.name_template = "{title}";
    auto stored = save_export_rule(*db_, r);
    ASSERT_TRUE(stored) << stored.error().message();
    rule_ = *stored;
  }

  // One batch of all three notes: read and planned; `between` runs before
  // the ledger hold.
  Result<BatchOutcome> one_batch(NoteSweep& sweep, ApplyCounts& counts,
                                 const std::function<void()>& between = {},
                                 size_t from = 0) {
    std::span<const std::string> rest(ids_.data() + from, ids_.size() - from);
    auto batch = sweep.read(rest, nullptr);
    EXPECT_TRUE(batch) << batch.error().message();
    sweep.plan(*batch);
    if (between) between();
    return sweep.apply(*batch, counts);
  }

  // The rule's rows of real notes.
  std::vector<LedgerEntry> ledger() {
    auto lock = db_->lock();
    auto rows = export_ledger_for_rule(*lock, rule_.id).value();
    std::erase_if(rows, [](const LedgerEntry& e) { return e.doc_id == "other"; });
    return rows;
  }
  // Every row that owns a file holds the hash of that file's bytes.
  void expect_rows_match_files() {
    for (const auto& row : ledger())
      if (!row.skipped) {
        EXPECT_EQ(sha256_hex(read_file(row.path)), row.content_sha256) << row.path;
      }
  }
  std::string p(const std::string& rel) { return (out_ / rel).string(); }

  fs::path out_;
  ExportRule rule_;
  std::vector<std::string> ids_{"a1", "a2", "a3"};
};

TEST_F(ExportSweep, WhatChangesBeforeTheLedgerHoldIsPlannedAgain) {
  struct Case {
    std::string name;
    std::string sql;  // run between planning and the ledger hold
    size_t done;      // notes of the batch carried out
  };
  const std::vector<Case> cases = {
      {"nothing", "", 3},
      {"an unrelated row", "INSERT INTO tags (name, created_at) VALUES ('elsewhere', 0)", 3},
      {"the second note's words", "UPDATE segments SET text='second thoughts' WHERE doc_id='a2'",
       1},
      {"the first note's speaker", "INSERT INTO speaker_names (doc_id, label, name) "
                                   "VALUES ('a1', 'S', 'Sam')",
       0},
      {"the third note's title", "UPDATE documents SET title='Renamed' WHERE id='a3'", 2},
      {"the third note's name owned elsewhere",
       "INSERT INTO export_ledger (rule_id, doc_id, format, path, content_sha256, written_at) "
       "SELECT id, 'other', 'markdown', '" + p("A3.md") + "', 'x', 0 FROM export_rules",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM export_ledger");
    exec("DELETE FROM speaker_names");
    exec("UPDATE documents SET title='A3' WHERE id='a3'");
    exec("UPDATE segments SET text='first words'");
    fs::remove_all(out_);
    fs::create_directories(out_);

    NoteSweep sweep(*db_, rule_, out_.string(), kWholeBatch);
    ApplyCounts counts;
    auto outcome = one_batch(sweep, counts, [&] {
      if (!c.sql.empty()) exec(c.sql);
    });
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->done, c.done);
    EXPECT_EQ(outcome->changed, c.done < 3);
    EXPECT_EQ(counts.written, static_cast<int64_t>(2 * c.done));
    // Nothing of the notes after the changed one is on disk or in the ledger.
    EXPECT_EQ(files_below(out_).size(), 2 * c.done);
    EXPECT_EQ(ledger().size(), 2 * c.done);

    // Read again, the rest is written from what the notes say now.
    if (c.done < 3) {
      auto rest = one_batch(sweep, counts, {}, c.done);
      ASSERT_TRUE(rest) << rest.error().message();
      EXPECT_EQ(rest->done, 3 - c.done);
      EXPECT_FALSE(rest->changed);
    }
    EXPECT_EQ(counts.written, 6);
    expect_rows_match_files();
    for (const auto& row : ledger()) {
      auto lock = db_->lock();
      auto now = render_export(*lock, row.doc_id, row.format, RenderSwitches{});
      ASSERT_TRUE(now);
      EXPECT_EQ(read_file(row.path), now->text) << row.path;
    }
  }
}

TEST_F(ExportSweep, AFailedWriteLeavesTheNotesAfterItAsTheyWere) {
  // New files: the second note's name is taken between plan and write.
  {
    NoteSweep sweep(*db_, rule_, out_.string(), kWholeBatch);
    ApplyCounts counts;
    auto outcome = one_batch(sweep, counts, [&] { write_text(p("A2.md"), "theirs"); });
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->message(), "io: File exists (os error 17)");
    EXPECT_EQ(outcome->done, 1u);
    EXPECT_EQ(counts.written, 2);
    EXPECT_EQ(files_below(out_), (std::vector<std::string>{"A1.md", "A1.srt", "A2.md"}));
    EXPECT_EQ(read_file(p("A2.md")), "theirs");
    auto rows = ledger();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.doc_id, "a1");
  }

  // Rewrites: all three notes changed; the second note's file turns into a
  // folder before it is rewritten. The first is rewritten, the rest keep their
  // old files and rows.
  fs::remove(p("A2.md"));
  {
    NoteSweep sweep(*db_, rule_, out_.string(), kWholeBatch);
    ApplyCounts counts;
    ASSERT_FALSE(one_batch(sweep, counts)->error);
  }
  auto before = ledger();
  std::map<std::string, std::string> old_files;
  for (const auto& f : files_below(out_)) old_files[f] = read_file(p(f));
  exec("UPDATE segments SET text='later words'");
  NoteSweep sweep(*db_, rule_, out_.string(), kWholeBatch);
  ApplyCounts counts;
  auto outcome = one_batch(sweep, counts, [&] {
    fs::remove(p("A2.md"));
    fs::create_directories(p("A2.md/inside"));
  });
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->kind(), ErrorKind::Io);
  EXPECT_EQ(outcome->done, 1u);
  EXPECT_EQ(counts.updated, 2);
  EXPECT_NE(read_file(p("A1.md")).find("later words"), std::string::npos);
  EXPECT_EQ(read_file(p("A3.md")), old_files["A3.md"]);
  EXPECT_EQ(read_file(p("A3.srt")), old_files["A3.srt"]);
  for (const auto& row : ledger()) {
    auto was = std::find_if(before.begin(), before.end(), [&](const LedgerEntry& e) {
      return e.doc_id == row.doc_id && e.format == row.format;
    });
    ASSERT_NE(was, before.end());
    if (row.doc_id == "a1")
      EXPECT_NE(row.content_sha256, was->content_sha256);
    else
      EXPECT_EQ(row, *was) << row.doc_id << " " << format_name(row.format);
  }
  EXPECT_EQ(ledger().size(), before.size());
  for (const auto& f : files_below(out_)) EXPECT_EQ(f.find(".brindlemoor-"), std::string::npos) << f;
}

TEST_F(ExportSweep, CommandsAreServedWhileASweepRuns) {
  {
    auto lock = db_->lock();
    auto tx = lock->begin().value();
    for (int n = 0; n < 600; ++n) {
      std::string id = fmt::format("m{:04}", n);
      store::testing::run_sql(*lock,
                              "INSERT INTO documents (id, source_id, title, modality, status, "
                              "captured_at, created_at, updated_at) VALUES (?1, 'plaud', ?2, "
                              "'audio', 'ready', ?3, 1, 1)",
                              id, "Meeting " + id, kJan5 + n * 60'000);
      store::testing::run_sql(*lock, "INSERT INTO document_tags (doc_id, tag) VALUES (?1, 'work')",
                              id);
      for (int l = 0; l < 10; ++l)
        store::testing::run_sql(*lock,
                                "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, text) "
                                "VALUES (?1, ?2, ?3, ?4, 'a line of the meeting')",
                                id, l, l * 1000, l * 1000 + 900);
    }
    ASSERT_TRUE(tx.commit());
  }
  exec("UPDATE export_rules SET backfilled=1");
  std::string job;
  {
    auto lock = db_->lock();
    job = enqueue_export_job(*lock, rule_, false).value();
  }
  std::atomic<bool> running{true};
  jobs::WorkerStop stop;
  Result<ExportRunReport> report = ExportRunReport{};
  std::thread sweeper([&] {
    report = run_export_rule(RunContext{db_.get(), job, &stop}, rule_.id, false);
    running = false;
  });
  // A command that reads the ledger, again and again: while the sweep runs
  // it sees the ledger grow batch by batch.
  std::set<int64_t> seen_mid_sweep;
  const int64_t total = 603 * 2;
  while (running) {
    int64_t rows = count("SELECT count(*) FROM export_ledger");
    if (running && rows > 0 && rows < total) seen_mid_sweep.insert(rows);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sweeper.join();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->written, total);
  EXPECT_GE(seen_mid_sweep.size(), 3u);
  expect_rows_match_files();
}

}  // namespace
}  // namespace bm::export_
