// Recovery of failed jobs: every answer and refusal of the retry, the
// transaction that undoes a failed retry, and opening the main window and a
// note through a recording shell.
#include "jobs/queue_recovery.h"

#include "tests/jobs/jobs_test_util.h"

namespace bm::jobs {
namespace {

using store::SourceKind;
using testing::ArchiveTest;
using testing::RecordingShell;

// Authored is absent, so sources of that kind are refused as having nothing to sync or download,
// even when switched on.
const std::vector<SourceKind> kSynced = {SourceKind::Plaud, SourceKind::Inq};

// Rows are seeded as failed jobs, queue_recover is run on one of them, and its answer is compared
// as a single string before the rows are looked at. The five sources cover syncing and authored
// kinds, switched on and off, and the shell starts with a "main" window, without which opening is
// refused.
class QueueRecoveryTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    shell_.windows.push_back("main");
    add_source("plaud", "plaud");
    add_source("inq", "inq");
    add_source("off", "plaud", false);
    add_source("authored", "authored");
    add_source("authored-off", "authored", false);
  }
  Result<Json> recover(const std::string& id, RecoveryAction action) {
    return queue_recover(*db_, id, action, kSynced, shell_, shell_, clock_);
  }
  // Folds answer and refusal into one string. The "error: " prefix keeps a refusal from passing
  // for an answer with the same words.
  std::string outcome(const std::string& id, RecoveryAction action) {
    auto r = recover(id, action);
    return r ? r->get<std::string>() : "error: " + r.error().message();
  }
  std::string failed(JobKind kind, std::optional<std::string> doc,
                     std::optional<std::string> source) {
    return queue_in_state(kind, "failed", std::move(doc), std::move(source), 1);
  }
  // A failed job about a document or source that no longer exists.
  std::string orphan(JobKind kind, std::optional<std::string> doc,
                     std::optional<std::string> source) {
    exec("PRAGMA foreign_keys = OFF");
    std::string id = failed(kind, std::move(doc), std::move(source));
    exec("PRAGMA foreign_keys = ON");
    return id;
  }
  RecordingShell shell_;
};

// The state of the row is checked before the action matters: the three actions get the same
// refusal, and an id without a row gets its own text.
TEST_F(QueueRecoveryTest, OnlyFailedRowsCanBeRecovered) {
  std::vector<std::string> not_failed = {queue(JobKind::Sync),
                                         queue_in_state(JobKind::Sync, "running"),
                                         queue_in_state(JobKind::Sync, "done"),
                                         queue_in_state(JobKind::Sync, "cancelled")};
  for (auto action : {RecoveryAction::Retry, RecoveryAction::OpenNote, RecoveryAction::OpenMain}) {
    EXPECT_EQ(outcome("dismissed-long-ago", action),
              "error: This failure has been dismissed. Refresh Queue.");
    for (const auto& id : not_failed)
      EXPECT_EQ(outcome(id, action),
                "error: This job is no longer failed. Check its current progress in Queue.");
  }
}

TEST_F(QueueRecoveryTest, OnlySyncsDownloadsAndWaveformsAreRetried) {
  add_doc({.id = "d", .source_id = "plaud"});
  // JobKind::Download is refused here; the downloads of notes that can be retried are
  // JobKind::Fetch.
  for (auto kind : {JobKind::Transcribe, JobKind::Narrate, JobKind::InkConvert, JobKind::Export,
                    JobKind::Embed, JobKind::Download}) {
    std::string id = failed(kind, "d", std::nullopt);
    int64_t before = count("SELECT count(*) FROM jobs");
    EXPECT_EQ(outcome(id, RecoveryAction::Retry),
              "error: Use this failure’s recovery instructions to start a new operation from "
              "its current controls.")
        << job_kind_to_sql(kind);
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), before);
  }
}

TEST_F(QueueRecoveryTest, RetryingASync) {
  struct Case {
    std::string name;
    // A function and not an id, because the loop empties the jobs table before each case and a row
    // made earlier would be lost.
    std::function<std::string()> make;
    std::string want;
    int64_t new_syncs;
  };
  // The order of checks shows in the overlaps: a source that is both authored and switched off
  // gets the switched-off text. The last case has to stay the one that queues, since the checks
  // after the loop read the rows it leaves.
  const std::vector<Case> cases = {
      {"no source", [&] { return failed(JobKind::Sync, {}, {}); },
       "error: Reconnect the source in Settings → Sources.", 0},
      {"source gone", [&] { return orphan(JobKind::Sync, {}, "vanished"); },
       "error: not found: source vanished", 0},
      {"switched off", [&] { return failed(JobKind::Sync, {}, "off"); },
       "error: This source is switched off. Enable it in Settings → Sources before retrying.", 0},
      {"made here and switched off", [&] { return failed(JobKind::Sync, {}, "authored-off"); },
       "error: This source is switched off. Enable it in Settings → Sources before retrying.", 0},
      {"made here", [&] { return failed(JobKind::Sync, {}, "authored"); },
       "error: These notes are made in Brindlemoor, so there is nothing to sync.", 0},
      {"already running",
       [&] {
         // Running and not queued, so the count of queued rows stays at 0 in this case.
         queue_in_state(JobKind::Sync, "running", {}, "plaud");
         return failed(JobKind::Sync, {}, "plaud");
       },
       "A sync for this source is already queued or running.", 0},
      {"queued", [&] { return failed(JobKind::Sync, {}, "plaud"); },
       "Sync queued. You can dismiss the earlier failure.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    std::string id = c.make();
    int64_t before = count("SELECT count(*) FROM jobs WHERE state = 'queued'");
    EXPECT_EQ(outcome(id, RecoveryAction::Retry), c.want);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE state = 'queued'") - before, c.new_syncs);
    // A sync retry leaves the failed row for the user to dismiss, unlike a download retry, which
    // removes it.
    EXPECT_EQ(job(id)->state, JobState::Failed);
  }
  auto lock = db_->lock();
  auto queued = list_active_jobs(*lock).value();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].label, "Checking your My plaud for new notes");
  EXPECT_EQ(queued[0].unit, "notes");
  EXPECT_EQ(queued[0].source_id, "plaud");
  EXPECT_EQ(queued[0].total, std::nullopt);
  // count_rows returns the number the query selects, here the priority itself.
  EXPECT_EQ(store::testing::count_rows(*lock, "SELECT priority FROM jobs WHERE state = 'queued'"),
            10);
}

TEST_F(QueueRecoveryTest, RetryingADownload) {
  struct Case {
    std::string name;
    Doc doc;
    std::optional<std::string> job_source;
    std::string want;
  };
  // The notes that get queued are out of the trash, belong to an enabled source of a synced kind,
  // and have an external id, no media and the status failed. Local media is reported as an answer
  // and not an error. A job without a source passes the check that "moved" fails.
  const std::vector<Case> cases = {
      {"moved", {.id = "n", .source_id = "plaud", .external_id = "x"}, "inq",
       "error: This note now belongs to a different source. Open Brindlemoor and use its "
       "current controls."},
      {"trashed", {.id = "n", .source_id = "plaud", .external_id = "x", .deleted_at = 4}, {},
       "error: This note is in Trash. Restore it in Brindlemoor before trying again."},
      {"source off", {.id = "n", .source_id = "off", .external_id = "x"}, {},
       "error: This note cannot be downloaded from its current source. Reconnect or enable the "
       "source in Settings → Sources."},
      {"source does not sync", {.id = "n", .source_id = "authored", .external_id = "x"}, {},
       "error: This note cannot be downloaded from its current source. Reconnect or enable the "
       "source in Settings → Sources."},
      {"no external id", {.id = "n", .source_id = "plaud"}, {},
       "error: This note cannot be downloaded from its current source. Reconnect or enable the "
       "source in Settings → Sources."},
      {"has media",
       {.id = "n", .source_id = "plaud", .status = "failed", .external_id = "x",
        .media_sha = "ab"},
       {}, "This note already has local media. Open it to continue processing."},
      {"changed", {.id = "n", .source_id = "plaud", .status = "processing", .external_id = "x"},
       {}, "error: This note has changed since the failure. Open it to use its current recovery "
           "controls."},
      {"queued", {.id = "n", .source_id = "plaud", .status = "failed", .external_id = "x"}, {},
       "Download queued."},
      {"queued from inq", {.id = "n", .source_id = "inq", .title = "Ideas", .status = "failed",
                           .external_id = "x"},
       {}, "Download queued."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    exec("DELETE FROM documents");
    add_doc(c.doc);
    // Gives the later check something to see cleared: a queued note ends as "pending/-".
    exec("UPDATE documents SET error = 'timed out'");
    std::string id = failed(JobKind::Fetch, "n", c.job_source);
    // A second failure of the same note. A successful retry removes both, so none is left; a
    // refusal leaves 2.
    std::string other_failure = failed(JobKind::Fetch, "n", c.job_source);
    EXPECT_EQ(outcome(id, RecoveryAction::Retry), c.want);
    bool queued = c.want == "Download queued.";
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE state = 'failed'"), queued ? 0 : 2);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE state = 'queued'"), queued ? 1 : 0);
    if (queued) {
      EXPECT_EQ(text("SELECT status || '/' || COALESCE(error, '-') FROM documents"), "pending/-");
      auto lock = db_->lock();
      auto fetch = list_active_jobs(*lock).value().at(0);
      EXPECT_EQ(fetch.label, "Fetching “" + c.doc.title + "”");
      // The unit follows the note's source: "inq" counts stroke batches, "plaud" bytes.
      EXPECT_EQ(fetch.unit, c.doc.source_id == "inq" ? "stroke batches" : "bytes");
      EXPECT_EQ(fetch.source_id, c.doc.source_id);
      EXPECT_EQ(store::testing::count_rows(*lock, "SELECT priority FROM jobs"), 5);
    }
    (void)other_failure;
  }
  // A download already under way.
  exec("DELETE FROM jobs");
  // The note of the last case is still there as pending. Setting it back to failed leaves the
  // queued job as the one thing that stops the retry.
  exec("UPDATE documents SET status = 'failed'");
  queue(JobKind::Fetch, 5, {}, "n", "inq");
  EXPECT_EQ(outcome(failed(JobKind::Fetch, "n", {}), RecoveryAction::Retry),
            "This download is already queued or running.");
}

TEST_F(QueueRecoveryTest, RetryingAWaveform) {
  add_doc({.id = "ink", .source_id = "plaud", .modality = "ink", .media_sha = "aa"});
  add_doc({.id = "silent", .source_id = "plaud"});
  add_doc({.id = "drawn", .source_id = "plaud", .media_sha = "ab", .peaks_sha = "cc"});
  add_doc({.id = "busy", .source_id = "plaud", .media_sha = "ac"});
  add_doc({.id = "bad", .source_id = "plaud", .title = "Call", .media_sha = "ad",
           .peaks_error = "no audio stream"});
  queue(JobKind::Waveform, 100, {}, "busy");
  // An ink note with media and a recording without any get the same text.
  const std::string needs_audio =
      "error: A waveform needs local audio. Open the note and download its recording first.";
  EXPECT_EQ(outcome(failed(JobKind::Waveform, {}, {}), RecoveryAction::Retry),
            "error: This failure no longer identifies a note. Find it in All notes or Trash.");
  EXPECT_EQ(outcome(orphan(JobKind::Waveform, "gone", {}), RecoveryAction::Retry),
            "error: not found: document gone");
  EXPECT_EQ(outcome(failed(JobKind::Waveform, "ink", {}), RecoveryAction::Retry), needs_audio);
  EXPECT_EQ(outcome(failed(JobKind::Waveform, "silent", {}), RecoveryAction::Retry), needs_audio);
  // Nothing is left to do here or in the next case, so both are answers without the error prefix.
  EXPECT_EQ(outcome(failed(JobKind::Waveform, "drawn", {}), RecoveryAction::Retry),
            "This recording already has a waveform.");
  EXPECT_EQ(outcome(failed(JobKind::Waveform, "busy", {}), RecoveryAction::Retry),
            "This waveform is already queued or running.");
  std::string bad = failed(JobKind::Waveform, "bad", {});
  EXPECT_EQ(outcome(bad, RecoveryAction::Retry),
            "Waveform queued. You can dismiss the earlier failure.");
  // The old decode error is cleared when the job is queued, though the failed row itself stays.
  EXPECT_EQ(text("SELECT peaks_error FROM documents WHERE id = 'bad'"), std::nullopt);
  EXPECT_EQ(job(bad)->state, JobState::Failed);
  // Priority 10, where the backlog pass queues the same kind of job at 100.
  EXPECT_EQ(text("SELECT label || '/' || priority || '/' || unit FROM jobs "
                 "WHERE doc_id = 'bad' AND state = 'queued'"),
            "Drawing the waveform for Call/10/recording");
}

TEST_F(QueueRecoveryTest, AFailedRetryChangesNothing) {
  add_doc({.id = "bad", .source_id = "plaud", .media_sha = "ad", .peaks_error = "no audio"});
  add_doc({.id = "n", .source_id = "plaud", .status = "failed", .external_id = "x"});
  std::string waveform = failed(JobKind::Waveform, "bad", {});
  std::string fetch = failed(JobKind::Fetch, "n", {});
  // Blocks the insert, so it must come after the failed rows are in place. ABORT undoes the
  // failing statement but leaves an open transaction open, so the retry has to roll back itself,
  // or the cleared peaks_error and the pending status would stay.
  exec("CREATE TRIGGER no_new_jobs BEFORE INSERT ON jobs "
       "BEGIN SELECT RAISE(ABORT, 'the queue is closed'); END");
  EXPECT_EQ(outcome(waveform, RecoveryAction::Retry), "error: database: the queue is closed");
  EXPECT_EQ(outcome(fetch, RecoveryAction::Retry), "error: database: the queue is closed");
  EXPECT_EQ(text("SELECT peaks_error FROM documents WHERE id = 'bad'"), "no audio");
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = 'n'"), "failed");
  EXPECT_EQ(job(fetch)->state, JobState::Failed);
  // The connection is not left inside a transaction.
  auto lock = db_->lock();
  // SQLite refuses a BEGIN inside a transaction, so this fails if a retry left one open.
  EXPECT_TRUE(lock->exec("BEGIN; COMMIT;"));
}

TEST_F(QueueRecoveryTest, OpeningTheMainWindowAndTheNote) {
  // The space and the slash have to be escaped in the link: "note 1/2" becomes "note%201%2F2", so
  // the slash is not read as a path separator.
  add_doc({.id = "note 1/2", .source_id = "plaud"});
  std::string with_note = failed(JobKind::Transcribe, "note 1/2", {});
  std::string without = failed(JobKind::Export, {}, {});
  const std::string opened =
      "Opened Brindlemoor. Follow the recovery instructions shown with this failure.";

  EXPECT_EQ(outcome(without, RecoveryAction::OpenMain), opened);
  EXPECT_EQ(outcome(without, RecoveryAction::OpenNote),
            "error: This failure no longer identifies a note. Find it in All notes or Trash.");
  // The job without a note is refused before a window is touched: the one opening recorded is that
  // of OpenMain.
  EXPECT_TRUE(shell_.events.empty());
  ASSERT_EQ(shell_.opened.size(), 1u);
  EXPECT_EQ(shell_.opened[0].label, "main");

  EXPECT_EQ(outcome(with_note, RecoveryAction::OpenNote), opened);
  ASSERT_EQ(shell_.events.size(), 1u);
  EXPECT_EQ(shell_.events[0].name, "deep-link://new-url");
  EXPECT_EQ(shell_.events[0].target, "main");
  EXPECT_EQ(shell_.events[0].payload, Json::array({"brindlemoor://note/note%201%2F2"}));

  // Unlike cancelling, where a failed emit is logged, opening a note depends on the event, so the
  // error is returned.
  shell_.emit_error = AppError::msg("page gone");
  EXPECT_EQ(outcome(with_note, RecoveryAction::OpenNote), "error: page gone");
  shell_.open_error = AppError::msg("cannot raise");
  EXPECT_EQ(outcome(with_note, RecoveryAction::OpenMain), "error: cannot raise");
  // open_error is still set, yet the answer is about the missing window, so its absence is found
  // before raising is tried.
  shell_.windows.clear();
  EXPECT_EQ(outcome(with_note, RecoveryAction::OpenMain),
            "error: The main window is unavailable. Reopen Brindlemoor to recover this failure.");
}

// The return value counts jobs queued: an empty list and a failed note that already has media both
// give 0, while an id without a document is an error. The caller holds the lock throughout.
TEST_F(QueueRecoveryTest, RequeueFetchSkipsWhatNeedsNoDownload) {
  add_doc({.id = "has-media", .source_id = "plaud", .status = "failed", .media_sha = "aa"});
  auto lock = db_->lock();
  EXPECT_EQ(requeue_fetch_job(*lock, std::vector<std::string>{}, clock_).value(), 0);
  EXPECT_EQ(requeue_fetch_job(*lock, std::vector<std::string>{"has-media"}, clock_).value(), 0);
  auto missing = requeue_fetch_job(*lock, std::vector<std::string>{"nope"}, clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: document nope");
}

// Matching is case-sensitive, so "Retry" is unknown, and a JSON value that is no string is an
// error too.
TEST(RecoveryAction, OnlyTheThreeTextsAreRead) {
  EXPECT_EQ(parse_recovery_action(Json("retry")).value(), RecoveryAction::Retry);
  EXPECT_EQ(parse_recovery_action(Json("open-note")).value(), RecoveryAction::OpenNote);
  EXPECT_EQ(parse_recovery_action(Json("open-main")).value(), RecoveryAction::OpenMain);
  auto unknown = parse_recovery_action(Json("Retry"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "unknown variant `Retry`, expected one of `retry`, `open-note`, `open-main`");
  EXPECT_FALSE(parse_recovery_action(Json(3)));
}

}  // namespace
}  // namespace bm::jobs
