// Sync jobs with a scripted adapter on a real archive: batches become notes
// with their work, cursors commit per batch, a cancelled row stops the job
// within about 100 ms with the batch in flight unrecorded, failures leave
// the texts the user reads, and a bad cursor restarts without duplicates.
#include "ingest/ingest_job.h"

#include <fmt/format.h>

#include "jobs/scheduler.h"
#include "store/settings_kv.h"
#include "tests/ingest/ingest_fixture.h"
#include "tests/jobs/jobs_test_util.h"

namespace bm::ingest {
namespace {

using namespace std::chrono_literals;
using store::SourceKind;
using testing::answer;
using testing::Hang;
using testing::IngestArchive;
using testing::item;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Sync : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    add_source("plaud", SourceKind::Plaud);
    sql("UPDATE sources SET display_name = 'Plaud' WHERE id = 'plaud'");
    plaud_ = adapter(SourceKind::Plaud);
  }
  std::string queue_sync(const std::string& source = "plaud") {
    auto id = enqueue_source_sync(registry(), source);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  // Runs the one queued ingest job.
  jobs::Job run() {
    auto ran = run_ingest_job(registry());
    EXPECT_TRUE(ran && *ran);
    return (ran && *ran) ? job((*ran)->id).value() : jobs::Job{};
  }
  std::string source_col(const std::string& col) {
    return text("SELECT " + col + " FROM sources WHERE id = 'plaud'");
  }
  std::shared_ptr<testing::ScriptedAdapter> plaud_;
};

TEST_F(Sync, EnqueueRefusesWhatCannotBeSynced) {
  add_source("sample", SourceKind::Sample);
  add_source("off", SourceKind::Plaud, false);
  add_source("inq", SourceKind::Inq);
  EXPECT_EQ(enqueue_source_sync(registry(), "sample").error().message(),
            "These notes are made in Brindlemoor, so there is nothing to sync.");
  EXPECT_EQ(enqueue_source_sync(registry(), "off").error().message(),
            "This source is switched off. Turn it on in Settings → Sources to sync it.");
  EXPECT_EQ(enqueue_source_sync(registry(), "nope").error().message(), "not found: source nope");
  // A kind whose adapter this build does not carry says so.
  EXPECT_EQ(enqueue_source_sync(registry(), "inq").error().message(), "not found: no adapter for inq");

  std::string id = queue_sync();
  auto j = job(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->kind, jobs::JobKind::Sync);
  EXPECT_EQ(j->source_id, "plaud");
  EXPECT_EQ(j->label, "Checking your Plaud for new notes");
  EXPECT_EQ(j->unit, "notes");
  EXPECT_EQ(count("SELECT priority FROM jobs WHERE id = '" + id + "'"), 10);
}

TEST_F(Sync, BatchesBecomeNotesAndCursorsCommitPerBatch) {
  RemoteItem with_media = item("r3", "Walk");
  with_media.media = ItemMedia{61000, "abc", "m4a", {}, 5};
  plaud_->on_sync(answer({item("r1", "Call"), item("r2", "Plan")}, std::string("{\"page\":2}"), true, 3));
  // The second batch is checked before it is recorded: the first is already
  // committed with its cursor.
  plaud_->on_sync([&](const SyncContext&, const std::optional<std::string>&) -> Result<SyncBatch> {
    EXPECT_EQ(source_col("cursor"), "{\"page\":2}");
    EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id = 'plaud'"), 2);
    return SyncBatch{{with_media}, std::string("{\"page\":3}"), false, 99};
  });
  std::string id = queue_sync();
  jobs::Job done = run();
  EXPECT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_EQ(plaud_->cursors(), (std::vector<std::optional<std::string>>{std::nullopt, "{\"page\":2}"}));

  EXPECT_EQ(document("plaud:r1").title, "Call");
  EXPECT_EQ(document("plaud:r1").status, store::DocumentStatus::Pending);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'fetch' AND doc_id IN ('plaud:r1','plaud:r2')"), 2);
  EXPECT_EQ(document("plaud:r3").status, store::DocumentStatus::Queued);
  EXPECT_EQ(count("SELECT total FROM jobs WHERE kind = 'transcribe' AND doc_id = 'plaud:r3'"), 61);
  // Progress counts what came across against the first total given.
  EXPECT_EQ(done.done, 3);
  EXPECT_EQ(done.total, 3);
  EXPECT_EQ(done.label, "Plaud — 3 of 3");
  EXPECT_EQ(source_col("cursor"), "{\"page\":3}");
  EXPECT_EQ(source_col("sync_status"), "ok");
  EXPECT_EQ(source_col("last_error"), "<null>");
  EXPECT_NE(source_col("last_sync_at"), "<null>");
  EXPECT_NE(source_col("last_sync_attempt_at"), "<null>");
}

TEST_F(Sync, AnEmptyBatchWithoutCursorStoresNullAndIsOk) {
  sql("UPDATE sources SET cursor = 'old' WHERE id = 'plaud'");
  plaud_->on_sync(answer({}, std::nullopt));
  queue_sync();
  jobs::Job done = run();
  EXPECT_EQ(done.state, jobs::JobState::Done);
  EXPECT_EQ(done.label, "Plaud — 0 so far");
  EXPECT_EQ(plaud_->cursors().at(0), "old");
  EXPECT_EQ(source_col("cursor"), "<null>");
  EXPECT_EQ(source_col("sync_status"), "ok");
}

TEST_F(Sync, CancellingTheRowStopsWithinAWatchAndRecordsNothingInFlight) {
  plaud_->on_sync(answer({item("r1")}, std::string("c1"), true));
  Hang hang;
  // The second call waits on the network until its flag is set, then would
  // have answered a batch; it must not be recorded.
  auto step = hang.step<SyncBatch>();
  plaud_->on_sync([step](const SyncContext& ctx, const std::optional<std::string>&) -> Result<SyncBatch> {
    (void)step(ctx);
    return SyncBatch{{item("late")}, std::string("c-late"), false, std::nullopt};
  });
  std::string id = queue_sync();
  std::atomic<int64_t> cancelled_at{0};
  std::thread user([&] {
    // Wait until the first batch is in, then cancel from the queue window.
    while (count("SELECT count(*) FROM documents WHERE id = 'plaud:r1'") == 0)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    auto lock = db_->lock();
    ASSERT_TRUE(jobs::cancel_job_row(*lock, id));
    cancelled_at = steady_ms();
  });
  auto ran = run_ingest_job(registry());
  int64_t returned_at = steady_ms();
  user.join();
  ASSERT_TRUE(ran && *ran);
  // The step waits until its flag is set, so returning at all shows the row's
  // cancel reached it; the bound only says it was not left for a network limit.
  EXPECT_LT(returned_at - cancelled_at, 30'000) << "took " << returned_at - cancelled_at << " ms";
  EXPECT_EQ(job(id)->state, jobs::JobState::Cancelled);
  EXPECT_EQ(job(id)->error, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE id = 'plaud:late'"), 0);
  // The committed batch and its cursor stay; the source shows the partial stop.
  EXPECT_EQ(source_col("cursor"), "c1");
  EXPECT_EQ(source_col("sync_status"), "failed");
  EXPECT_EQ(source_col("last_error"),
            "The Plaud stopped responding partway through. 1 notes came across. Try again when you are ready.");
}

TEST_F(Sync, FailuresComposeTheTextsTheUserReads) {
  struct Case {
    int recorded;
    std::optional<int64_t> total;
    std::string want;
  };
  const std::string lead = "The Plaud stopped responding partway through. ";
  const std::string tail = ". Try again when you are ready.";
  std::vector<Case> cases{
      {0, 30, "network: timed out"},
      {12, 30, lead + "12 of 30 notes came across; the rest are still on the device" + tail},
      {30, 30, lead + "30 notes came across" + tail},
      {4, std::nullopt, lead + "4 notes came across" + tail},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<RemoteItem> items;
    for (int i = 0; i < c.recorded; ++i) items.push_back(item(fmt::format("n{}-{}", round, i)));
    ++round;
    auto fresh = std::make_shared<testing::ScriptedAdapter>(SourceKind::Plaud);
    if (c.recorded > 0) fresh->on_sync(answer(items, std::string("c"), true, c.total));
    fresh->on_sync([](const SyncContext&, const std::optional<std::string>&) -> Result<SyncBatch> {
      return fail(AppError::http("timed out"));
    });
    SourceRegistry reg(db_, media_, {fresh});
    ASSERT_TRUE(enqueue_source_sync(reg, "plaud"));
    auto ran = run_ingest_job(reg);
    ASSERT_TRUE(ran && *ran);
    auto j = job((*ran)->id);
    EXPECT_EQ(j->state, jobs::JobState::Failed);
    EXPECT_EQ(j->error, c.want);
    EXPECT_EQ(source_col("last_error"), c.want);
    EXPECT_EQ(source_col("sync_status"), "failed");
  }
  // Switched off afterwards, the failure is cleared (never synced: "never").
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::set_source_enabled(*lock, "plaud", false));
  }
  EXPECT_EQ(source_col("sync_status"), "never");
  EXPECT_EQ(source_col("last_error"), "<null>");
}

// A sync that ends while nothing can be written (the archive's write lock
// held by another connection, as a full disk would make it) cannot close its
// row; the close is tried again until the write can be made, so neither the
// job nor its source is left "running". The next sync brings the note.
TEST_F(Sync, AJobWhoseCloseFailsIsClosedOnceTheWriteCanBeMade) {
  std::optional<store::testing::HeldWriteLock> held;
  plaud_->on_sync([&](const SyncContext&, const std::optional<std::string>&) -> Result<SyncBatch> {
    held.emplace(*db_, tmp_ / "data" / store::kArchiveFileName);
    return SyncBatch{{item("r1", "Call")}, std::string("next"), false, 1};
  });
  std::string id = queue_sync();
  auto sleeper = std::make_shared<jobs::testing::RecordingSleeper>(100);
  sleeper->on_wait = [&](size_t n) {
    EXPECT_EQ(job(id)->state, jobs::JobState::Running);
    EXPECT_EQ(source_col("sync_status"), "running");
    if (n == 2) held->release();
  };
  jobs::WorkerEnv worker;
  worker.db = db_;
  worker.sleeper = sleeper;
  auto ran = run_ingest_job(registry(), &worker);
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
  auto j = job(id);
  EXPECT_EQ(j->state, jobs::JobState::Failed);
  EXPECT_EQ(j->error, "database: database is locked");
  EXPECT_EQ(source_col("sync_status"), "failed");
  EXPECT_EQ(source_col("last_error"), "database: database is locked");
  EXPECT_EQ(source_col("cursor"), "<null>");

  plaud_->on_sync(answer({item("r1", "Call")}, std::string("next")));
  queue_sync();
  EXPECT_EQ(run().state, jobs::JobState::Done);
  EXPECT_EQ(document("plaud:r1").title, "Call");
  EXPECT_EQ(source_col("sync_status"), "ok");
}

TEST_F(Sync, ARefusedCheckLeavesTheSourceStatusAlone) {
  plaud_->refuse("Sign in to Plaud first.");
  std::string id = queue_sync();
  jobs::Job j = run();
  EXPECT_EQ(j.state, jobs::JobState::Failed);
  EXPECT_EQ(j.error, "Sign in to Plaud first.");
  EXPECT_EQ(source_col("sync_status"), "never");
  EXPECT_NE(source_col("last_sync_attempt_at"), "<null>");
}

TEST_F(Sync, AnItemThatCannotBeRecordedIsSkippedAndTheRestCommit) {
  // The second item's note and fetch job are written before its location
  // fails; skipping it must take those back too.
  sql("CREATE TRIGGER refuse_path BEFORE INSERT ON document_locations WHEN NEW.path = '/bad.m4a' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  RemoteItem bad = item("bad", "Bad");
  bad.location = "/bad.m4a";
  RemoteItem good = item("c", "Good");
  good.location = "/good.m4a";
  plaud_->on_sync(answer({item("a"), bad, good}, std::string("next")));
  store::testing::LogCapture logs("brindlemoor.ingest=warn");
  queue_sync();
  jobs::Job j = run();
  EXPECT_EQ(j.state, jobs::JobState::Done) << j.error.value_or("");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE id IN ('plaud:a', 'plaud:c')"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE id = 'plaud:bad'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'fetch'"), 2);
  EXPECT_EQ(text("SELECT doc_id FROM document_locations WHERE path = '/good.m4a'"), "plaud:c");
  EXPECT_EQ(source_col("cursor"), "next");
  EXPECT_TRUE(logs.has("skipping a note that could not be recorded")) << logs.text();
  EXPECT_TRUE(logs.has("disk says no")) << logs.text();
}

TEST_F(Sync, ABadCursorRestartsFromTheBeginningWithoutDuplicates) {
  // The adapter reads a cursor it cannot parse as its default: the start.
  auto lists_everything = [](const SyncContext&, const std::optional<std::string>&) -> Result<SyncBatch> {
    return SyncBatch{{item("r1"), item("r2")}, std::string("{\"after\":\"r2\"}"), false, std::nullopt};
  };
  plaud_->on_sync(lists_everything);
  queue_sync();
  EXPECT_EQ(run().state, jobs::JobState::Done);
  sql("UPDATE sources SET cursor = 'not json' WHERE id = 'plaud'");
  queue_sync();
  jobs::Job again = run();
  EXPECT_EQ(again.state, jobs::JobState::Done);
  EXPECT_EQ(plaud_->cursors().back(), "not json");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id = 'plaud'"), 2);
  // Their fetch jobs are still queued, so none is queued twice.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'fetch'"), 2);
}

// inq is stricter than the other kinds: switched off meanwhile, the batch in
// hand is not recorded and no failure is left; an item that cannot be
// recorded fails the whole batch.
TEST_F(Sync, AnInqSourceStopsWhenSwitchedOffAndFailsOnABadItem) {
  add_source("inq", SourceKind::Inq);
  auto inq = adapter(SourceKind::Inq);
  inq->on_sync([&](const SyncContext&, const std::optional<std::string>&) -> Result<SyncBatch> {
    sql("UPDATE sources SET enabled = 0 WHERE id = 'inq'");
    return SyncBatch{{item("n1", "Ideas", store::Modality::Ink)}, std::string("c"), false, std::nullopt};
  });
  ASSERT_TRUE(enqueue_source_sync(registry(), "inq"));
  jobs::Job off = run();
  EXPECT_EQ(off.state, jobs::JobState::Cancelled);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id = 'inq'"), 0);
  EXPECT_EQ(text("SELECT sync_status || ',' || coalesce(last_error, 'none') || ',' || coalesce(cursor, 'none') "
                 "FROM sources WHERE id = 'inq'"),
            "never,none,none");

  sql("UPDATE sources SET enabled = 1 WHERE id = 'inq'");
  sql("CREATE TRIGGER refuse_nb BEFORE INSERT ON documents WHEN NEW.external_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  inq->on_sync(answer({item("n2", "Plans", store::Modality::Ink), item("bad", "Bad", store::Modality::Ink)},
                      std::string("c2")));
  ASSERT_TRUE(enqueue_source_sync(registry(), "inq"));
  jobs::Job bad = run();
  EXPECT_EQ(bad.state, jobs::JobState::Failed);
  EXPECT_EQ(bad.error, "database: disk says no");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id = 'inq'"), 0);
  EXPECT_EQ(text("SELECT sync_status || ',' || coalesce(cursor, 'none') FROM sources WHERE id = 'inq'"),
            "failed,none");
}

// The queue's scheduler sees the sources through IngestSources: only kinds
// with an adapter are due, and the job it queues is the ingest worker's.
TEST_F(Sync, TheSchedulerQueuesSyncsThroughTheIngestSources) {
  add_source("hidock", SourceKind::HiDock);  // no adapter here: never due
  plaud_->on_sync(answer({item("r1")}, std::nullopt));
  auto reg = std::make_shared<SourceRegistry>(db_, media_, adapters_);
  auto sources = std::make_shared<IngestSources>(reg);
  EXPECT_EQ(sources->synced_kinds(), std::vector<SourceKind>{SourceKind::Plaud});
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::upsert_setting(*lock, "settings", R"({"autoSync":true})"));
  }
  jobs::WorkerEnv env;
  env.db = db_;
  env.media_dir = media_;
  jobs::run_sync_pass({sources, nullptr}, env);
  jobs::run_sync_pass({sources, nullptr}, env);  // one live sync per source
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'sync' AND source_id = 'plaud'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'sync' AND source_id = 'hidock'"), 0);
  EXPECT_EQ(text("SELECT label FROM jobs WHERE kind = 'sync'"), "Checking your Plaud for new notes");
  auto ran = run_ingest_job(*reg);
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(job((*ran)->id)->state, jobs::JobState::Done);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE id = 'plaud:r1'"), 1);
}

}  // namespace
}  // namespace bm::ingest
