// A rule's life on a real archive and real folders: first run, a run inside
// the sweep window, a user's edit and deletion, a note leaving the scope, a
// destination that goes and comes back, a re-export; plus filing rules,
// failed writes, links at ledger paths and the job body's own endings.
#include "export/export_run.h"

#include <sys/stat.h>

#include "core/clock.h"
#include "core/ids.h"
#include "export/export_commands.h"
#include "export/export_ledger.h"
#include "export/rule_scope.h"
#include "tests/export/export_fixture.h"
#include "jobs/queue.h"

namespace bm::export_ {
namespace {

using testing::ExportArchive;
using testing::files_below;
using testing::kJan5;
using testing::read_file;
using testing::write_text;
namespace fs = std::filesystem;

constexpr int64_t kDay = 86'400'000;

class ExportRun : public ExportArchive {
 protected:
  void SetUp() override {
    ExportArchive::SetUp();
    out_ = out_dir();
    add_note("n1", "Alpha", kJan5, {{0, 1000, "A", "hello"}});
    add_note("n2", "Beta", kJan5 + kDay, {{{}, {}, {}, "no times"}});
    add_note("n3", "Gamma", kJan5 + 2 * kDay, {{0, 1000, {}, "other"}});
    tag("n1", "work");
    tag("n2", "work");
  }

  std::string save(ExportRule rule) {
    auto stored = save_export_rule(*db_, std::move(rule));
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? stored->id : std::string();
  }

  // Queues the rule as the command does and runs the job body on it.
  Result<std::pair<std::string, bool>> run(const std::string& rule_id, bool re_export = false) {
    auto job = export_rule_run(*db_, rule_id, re_export);
    EXPECT_TRUE(job) << job.error().message();
    job_id_ = job->get<std::string>();
    auto done = run_export_job(RunContext{db_.get(), job_id_, &stop_});
    auto lock = db_->lock();
    EXPECT_TRUE(jobs::finish_job(*lock, job_id_, jobs::JobState::Done, std::nullopt));
    return done;
  }
  std::string summary(const std::string& rule_id, bool re_export = false) {
    auto r = run(rule_id, re_export);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->first : "<failed: " + r.error().message() + ">";
  }
  ExportRule rule(const std::string& id) {
    auto lock = db_->lock();
    return export_rule_by_id(*lock, id).value();
  }
  std::vector<LedgerEntry> ledger(const std::string& id) {
    auto lock = db_->lock();
    return export_ledger_for_rule(*lock, id).value();
  }
  void age_sweep(const std::string& id) {
    sql("UPDATE export_rules SET last_sweep_at = last_sweep_at - 300000 WHERE id='" + id + "'");
  }
  std::string p(const std::string& rel) { return (out_ / rel).string(); }

  fs::path out_;
  std::string job_id_;
  jobs::WorkerStop stop_;
};

TEST_F(ExportRun, ScriptedLifeOfARule) {
  auto r = rule_for_tag("work", out_,
                        {{ExportFormat::Markdown, true, true, false}, {ExportFormat::Srt, true, true, false}});
  r.name_template = "{title}";
  r.remove_on_leave = true;
  std::string id = save(r);

  EXPECT_EQ(summary(id), "Wrote 3 files, skipped 1 note");
  EXPECT_EQ(files_below(out_), (std::vector<std::string>{"Alpha.md", "Alpha.srt", "Beta.md"}));
  auto first = ledger(id);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const LedgerEntry& e) {
    return e.doc_id == "n2" && e.skipped && e.path.empty() && e.content_sha256.empty();
  }));
  ExportRule after_first = rule(id);
  EXPECT_TRUE(after_first.backfilled);
  EXPECT_EQ(after_first.written_count, 3);
  EXPECT_EQ(after_first.skipped_count, 1);
  ASSERT_TRUE(after_first.last_sweep_at);

  // Inside the sweep window only notes with nothing in the ledger are written:
  // the user's edit and deletion are left as they are.
  write_text(p("Alpha.md"), "my own words");
  fs::remove(p("Beta.md"));
  add_note("n4", "Delta", kJan5 + 3 * kDay, {{0, 500, {}, "new"}});
  tag("n4", "work");
  EXPECT_EQ(summary(id), "Wrote 2 files");
  EXPECT_EQ(rule(id).last_sweep_at, after_first.last_sweep_at);
  EXPECT_EQ(rule(id).written_count, 2);
  EXPECT_EQ(read_file(p("Alpha.md")), "my own words");
  EXPECT_FALSE(fs::exists(p("Beta.md")));

  // A sweep: the edited file stays and ours steps beside it; the deleted one
  // comes back at its path; the rest is unchanged.
  age_sweep(id);
  EXPECT_EQ(summary(id), "Wrote 1 file, updated 1 file, skipped 1 note");
  EXPECT_EQ(read_file(p("Alpha.md")), "my own words");
  EXPECT_EQ(files_below(out_), (std::vector<std::string>{"Alpha (2).md", "Alpha.md", "Alpha.srt",
                                                         "Beta.md", "Delta.md", "Delta.srt"}));
  EXPECT_NE(read_file(p("Alpha (2).md")).find("hello"), std::string::npos);

  // Delta leaves the scope: its files go. Alpha.md is no longer the rule's.
  sql("DELETE FROM document_tags WHERE doc_id='n4'");
  EXPECT_EQ(summary(id), "removed 2 files");
  EXPECT_EQ(files_below(out_),
            (std::vector<std::string>{"Alpha (2).md", "Alpha.md", "Alpha.srt", "Beta.md"}));

  // The destination goes: the rule pauses with the folder named, and resumes
  // by itself when it is back.
  fs::path away = out_.parent_path() / "away";
  fs::rename(out_, away);
  auto gone = run(id);
  ASSERT_FALSE(gone);
  std::string sentence = "Paused: " + out_.string() + " is not there. It resumes when the folder is back.";
  EXPECT_EQ(gone.error().message(), sentence);
  EXPECT_TRUE(rule(id).paused);
  EXPECT_EQ(rule(id).paused_reason, sentence);
  fs::rename(away, out_);
  age_sweep(id);
  EXPECT_EQ(summary(id), "skipped 1 note");  // a sweep looks at Beta's subtitles again
  EXPECT_FALSE(rule(id).paused);
  EXPECT_FALSE(rule(id).paused_reason);

  // A re-export deletes the rule's intact files and writes them again under
  // the same names; the user's file stays.
  EXPECT_EQ(summary(id, true), "Wrote 3 files, removed 3 files, skipped 1 note");
  EXPECT_EQ(files_below(out_),
            (std::vector<std::string>{"Alpha (2).md", "Alpha.md", "Alpha.srt", "Beta.md"}));
  EXPECT_EQ(read_file(p("Alpha.md")), "my own words");
}

TEST_F(ExportRun, PreviewOfABackfilledRuleIsTheNextSweep) {
  auto r = rule_for_tag("work", out_, {{ExportFormat::Markdown}, {ExportFormat::Vtt}});
  r.name_template = "{source}/{date} {title}";
  std::string id = save(r);
  ASSERT_TRUE(summary(id).starts_with("Wrote"));
  add_note("n5", "Alpha", kJan5, {{0, 1000, {}, "same instant, same title"}});
  tag("n5", "work");
  write_text(p("Plaud/2026-01-06 Beta.md"), "edited");
  sql("UPDATE segments SET text='changed' WHERE doc_id='n1'");
  age_sweep(id);
  auto preview = export_rule_preview(*db_, id);
  ASSERT_TRUE(preview) << preview.error().message();
  // The preview let the edited file go; its row is gone, as a sweep would do.
  std::vector<std::string> actions;
  for (const auto& item : *preview)
    actions.push_back(item["docId"].get<std::string>() + " " + item["format"].get<std::string>() +
                      " " + item["action"].get<std::string>() + " " +
                      fs::path(item["path"].get<std::string>()).filename().string());
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "n1 markdown update 2026-01-05 Alpha.md", "n1 vtt update 2026-01-05 Alpha.vtt",
                         "n5 markdown write 2026-01-05 Alpha (2).md", "n5 vtt write 2026-01-05 Alpha (2).vtt",
                         "n2 markdown write 2026-01-06 Beta (2).md", "n2 vtt skip "}));
  EXPECT_EQ((*preview)[5]["reason"], "no line times, so there is nothing to write as vtt");
  EXPECT_EQ(summary(id), "Wrote 3 files, updated 2 files, skipped 1 note");
  EXPECT_EQ(read_file(p("Plaud/2026-01-06 Beta.md")), "edited");
  auto again = export_rule_preview(*db_, id).value();
  for (const auto& item : again)
    EXPECT_TRUE(item["action"] == "unchanged" || item["action"] == "skip") << item.dump();
}

TEST_F(ExportRun, FailedWritesKeepWhatWasThere) {
  std::string id = save(rule_for_tag("work", out_));
  ASSERT_EQ(summary(id), "Wrote 2 files");
  sql("UPDATE segments SET text='changed' WHERE doc_id='n1'");
  auto lock = db_->lock();
  ExportRule r = export_rule_by_id(*lock, id).value();
  auto before = ledger_entry(*lock, id, "n1", ExportFormat::Markdown).value().value();
  auto items = plan_rule_files(*lock, r, out_.string(), "n1", {}, false).value();
  ASSERT_EQ(items[0].action, PreviewAction::Update);
  // Between plan and apply somebody puts a folder where the file was.
  fs::path path = items[0].path;
  std::string old = read_file(path);
  fs::remove(path);
  fs::create_directories(path / "inside");
  auto failed = apply_export_plan(*lock, r, out_.string(), items);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(ledger_entry(*lock, id, "n1", ExportFormat::Markdown).value(), before);
  fs::remove_all(path);
  write_text(path, old);

  // A new file whose name somebody took between plan and apply: theirs stays.
  store::testing::run_sql(*lock, "DELETE FROM export_ledger WHERE doc_id='n2'");
  auto fresh = plan_rule_files(*lock, r, out_.string(), "n2", {}, false).value();
  ASSERT_EQ(fresh[0].action, PreviewAction::Write);
  write_text(fresh[0].path, "theirs");
  EXPECT_EQ(apply_export_plan(*lock, r, out_.string(), fresh).error().message(),
            "io: File exists (os error 17)");
  EXPECT_EQ(read_file(fresh[0].path), "theirs");
  EXPECT_FALSE(ledger_entry(*lock, id, "n2", ExportFormat::Markdown).value());
  for (const auto& f : files_below(out_)) EXPECT_EQ(f.find(".brindlemoor-"), std::string::npos) << f;
}

TEST_F(ExportRun, AFolderInTheWayPausesTheRule) {
  auto r = rule_for_tag("work", out_);
  r.name_template = "{source}/{title}";
  std::string id = save(r);
  write_text(p("Plaud"), "a file, not a folder");
  auto failed = run(id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  ExportRule after = rule(id);
  EXPECT_TRUE(after.paused);
  EXPECT_EQ(after.paused_reason,
            "Paused: " + out_.string() + " could not be written to. Not a directory (os error 20)");
  EXPECT_TRUE(after.last_run_at);
  EXPECT_FALSE(after.last_sweep_at);
}

// A run killed while it wrote left temp files in the folders it writes into;
// the next run removes them before it writes and leaves everything else.
TEST_F(ExportRun, TempFilesAKilledRunLeftGoFirst) {
  auto r = rule_for_tag("work", out_);
  r.name_template = "{source}/{title}";
  std::string id = save(r);
  const std::string left = ".brindlemoor-0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  fs::create_directories(p("Plaud"));
  write_text(p(left), "half a note");
  write_text(p("Plaud/" + left), "half a note");
  write_text(p(".brindlemoor-notes.tmp"), "the user's");
  fs::create_directories(p("Plaud/deeper"));
  write_text(p("Plaud/deeper/" + left), "not a folder this rule writes into");
  EXPECT_EQ(summary(id), "Wrote 2 files");
  EXPECT_EQ(files_below(out_), (std::vector<std::string>{".brindlemoor-notes.tmp", "Plaud/Alpha.md", "Plaud/Beta.md",
                                                         "Plaud/deeper/" + left}));
  for (const auto& row : ledger(id)) EXPECT_EQ(sha256_hex(read_file(row.path)), row.content_sha256) << row.path;
}

TEST_F(ExportRun, LinksAtLedgerPathsAreLeftAlone) {
  auto r = rule_for_tag("work", out_);
  r.remove_on_leave = true;
  std::string id = save(r);
  ASSERT_EQ(summary(id), "Wrote 2 files");
  fs::path outside = out_.parent_path() / "outside.md";
  write_text(outside, "not yours");
  std::string alpha = p("2026-01-05 Alpha.md");
  fs::remove(alpha);
  fs::create_symlink(outside, alpha);
  sql("DELETE FROM document_tags WHERE doc_id='n1'");
  EXPECT_EQ(summary(id), "Everything was already up to date");
  EXPECT_TRUE(fs::is_symlink(alpha));
  EXPECT_EQ(read_file(outside), "not yours");
  EXPECT_EQ(ledger(id).size(), 1u);  // the link's row was let go
}

TEST_F(ExportRun, FilingRules) {
  add_folder("f1", "Inbox");
  ExportRule r;
  r.kind = ExportRuleKind::File;
  r.scope.tag = "work";
  r.file_folder_id = "f1";
  r.file_tag = "  filed ";
  std::string id = save(r);
  sql("UPDATE export_rules SET created_at = 1500 WHERE id='" + id + "'");
  add_note("n6", "New", kJan5, {}, "plaud", "audio", 2000);
  tag("n6", "work");
  sql("UPDATE documents SET status='processing' WHERE id='n6'");
  // Not backfilled: only the note created after the rule.
  {
    ExportRule stored = rule(id);
    auto job = [&] {
      auto lock = db_->lock();
      return enqueue_export_job(*lock, stored, false).value();
    }();
    EXPECT_EQ(run_export_job(RunContext{db_.get(), job, &stop_}).value(),
              (std::pair<std::string, bool>{"Filed 1 note", true}));
    auto lock = db_->lock();
    ASSERT_TRUE(jobs::finish_job(*lock, job, jobs::JobState::Done, std::nullopt));
  }
  EXPECT_EQ(count("SELECT count(*) FROM folder_documents WHERE folder_id='f1' AND doc_id='n6'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM document_tags WHERE doc_id='n6' AND tag='filed'"), 1);
  // Run by hand: backfilled, the older notes are filed once, never again.
  EXPECT_EQ(summary(id), "Filed 2 notes");
  sql("DELETE FROM folder_documents");
  EXPECT_EQ(summary(id), "Everything was already up to date");
  // The folder goes to the Trash: the next new note pauses the rule.
  sql("UPDATE folders SET deleted_at=1 WHERE id='f1'");
  add_note("n7", "Later", kJan5, {}, "plaud", "audio", 3000);
  tag("n7", "work");
  auto failed = run(id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not found: folder f1");
  EXPECT_EQ(rule(id).paused_reason, "Paused: the folder this rule files into is gone.");
  EXPECT_EQ(count("SELECT count(*) FROM filing_log WHERE doc_id='n7'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM document_tags WHERE doc_id='n7' AND tag='filed'"), 0);
}

TEST_F(ExportRun, JobEndings) {
  std::string id = save(rule_for_tag("work", out_));
  sql("UPDATE export_rules SET backfilled=1");
  auto with_payload = [&](std::optional<std::string> payload) {
    auto lock = db_->lock();
    jobs::NewJob j;
    j.kind = jobs::JobKind::Export;
    j.payload = std::move(payload);
    return jobs::enqueue_job(*lock, j).value();
  };
  EXPECT_EQ(run_export_job({db_.get(), with_payload(std::nullopt), &stop_}).error().message(),
            "this export job names no rule");
  EXPECT_EQ(run_export_job({db_.get(), with_payload(id + ":re-expor"), &stop_}).error().kind(),
            ErrorKind::Cancelled);
  EXPECT_EQ(parse_export_payload(":re-export"), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(parse_export_payload(id + ":re-export"), (std::pair<std::string, bool>{id, true}));
  // A cancelled row or a set stop flag ends the run before the first note.
  std::string job = with_payload(id);
  {
    auto lock = db_->lock();
    ASSERT_TRUE(jobs::cancel_job_row(*lock, job));
  }
  EXPECT_EQ(run_export_job({db_.get(), job, &stop_}).error().kind(), ErrorKind::Cancelled);
  jobs::WorkerStop stopped;
  stopped.set();
  EXPECT_EQ(run_export_job({db_.get(), with_payload(id), &stopped}).error().kind(),
            ErrorKind::Cancelled);
  EXPECT_TRUE(files_below(out_).empty());
  EXPECT_EQ(summarize_export_run({0, 1, 5, 0, 0, 0}), "updated 1 file");
  EXPECT_EQ(summarize_export_run({1, 0, 0, 2, 3, 0}), "Wrote 1 file, removed 3 files, skipped 2 notes");
}

}  // namespace
}  // namespace bm::export_
