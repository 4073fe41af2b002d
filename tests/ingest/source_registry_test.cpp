// The adapter framework: lookups by kind, per-job cancel flags, the progress
// reporter against a real job row, and the permit table.
#include "ingest/source_registry.h"

#include <future>

#include "ingest/permits.h"
#include "jobs/workers.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest {
namespace {

using testing::IngestArchive;

class Framework : public IngestArchive {};

TEST_F(Framework, AdapterForTheNeverSyncedKindsIsNotFound) {
  adapter(store::SourceKind::Plaud);
  adapter(store::SourceKind::Plaud);  // the first in list order wins
  auto& r = registry();
  auto found = adapter_for(r, store::SourceKind::Plaud);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), r.adapters()[0].get());
  for (auto kind : {store::SourceKind::Recorder, store::SourceKind::Authored, store::SourceKind::Sample}) {
    auto none = adapter_for(r, kind);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(none.error().text(), "no adapter for " + std::string(store::to_text(kind)));
  }
  EXPECT_EQ(synced_kinds(r), std::vector<store::SourceKind>{store::SourceKind::Plaud});
}

TEST_F(Framework, CancelFlagsArePerJobAndNewAfterRelease) {
  auto& r = registry();
  auto a = r.job_cancel_flag("job-1");
  EXPECT_EQ(a, r.job_cancel_flag("job-1"));
  EXPECT_NE(a, r.job_cancel_flag("job-2"));
  a->store(true);
  r.release_cancel_flag("job-1");
  auto b = r.job_cancel_flag("job-1");
  EXPECT_NE(a, b);
  EXPECT_FALSE(b->load());
  // Without a job id every call is a private flag.
  EXPECT_NE(r.job_cancel_flag(std::nullopt), r.job_cancel_flag(std::nullopt));
}

TEST_F(Framework, StoppingSetsEveryFlagAndEveryLaterOne) {
  auto& r = registry();
  auto running = r.job_cancel_flag("job-1");
  r.stop_jobs();
  EXPECT_TRUE(running->load());
  // A job claimed just as the workers stop gets a flag that is already set.
  EXPECT_TRUE(r.job_cancel_flag("job-2")->load());
}

// A sync waits inside its adapter (a folder walk, a tablet read), not on the
// workers' stop flag; stopping the workers must still end it, or the join
// at the end of the program waits for the whole sync. And a quit is not a
// cancel: the job is taken up again at the next launch.
TEST_F(Framework, StoppingTheWorkersEndsTheRunningSync) {
  add_source("plaud", store::SourceKind::Plaud);
  auto plaud = adapter(store::SourceKind::Plaud);
  std::promise<void> entered;
  std::atomic<bool> saw_cancel{false};
  plaud->on_sync([&](const SyncContext& ctx, const std::optional<std::string>&) -> Result<SyncBatch> {
    entered.set_value();
    while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_cancel = true;
    return fail(AppError::cancelled());
  });
  auto& r = registry();
  ASSERT_TRUE(enqueue_source_sync(r, "plaud"));

  jobs::WorkerEnv env;
  env.db = db_;
  env.media_dir = media_;
  jobs::JobBodies bodies;
  bodies.ingest = [&r](const jobs::WorkerEnv&) { return run_ingest_job(r); };
  bodies.stop_ingest = [&r] { r.stop_jobs(); };
  auto workers = std::make_unique<jobs::WorkerSet>(jobs::start_workers(env, {}, bodies));
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { workers.reset(); });
  // A guard against hanging for ever, not a measure of speed.
  if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "stopping the workers waited for the sync";
    r.stop_jobs();
  }
  stopped.get();
  registry_.reset();  // joins the adapter's call
  EXPECT_TRUE(saw_cancel);
  // The user did not cancel it: the row and the source stay running for the
  // next launch to queue again and settle.
  EXPECT_EQ(text("SELECT state FROM jobs WHERE kind = 'sync'"), "running");
  EXPECT_EQ(text("SELECT sync_status FROM sources WHERE id = 'plaud'"), "running");
}

TEST_F(Framework, ProgressReporterWritesOrCancels) {
  jobs::NewJob nj;
  nj.kind = jobs::JobKind::Sync;
  nj.label = "Checking";
  nj.total = 9;
  nj.unit = "notes";
  std::string id = enqueue(nj);
  auto& r = registry();
  auto flag = r.job_cancel_flag(id);
  auto report = progress_reporter(r, id, flag);

  report(SyncProgress{4, std::nullopt, std::nullopt, ""});
  auto j = job(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->done, 4);
  EXPECT_EQ(j->total, 9);          // absent total keeps the stored one
  EXPECT_EQ(j->label, "Checking");  // and so does an absent label
  EXPECT_EQ(j->unit, "notes");      // and an empty unit
  EXPECT_FALSE(flag->load());

  // done and total count what the report counts: its unit goes with them
  // (a fetch queued in bytes that reads pages says pages).
  report(SyncProgress{5, 12, std::string("Five"), "files"});
  EXPECT_EQ(job(id)->label, "Five");
  EXPECT_EQ(job(id)->total, 12);
  EXPECT_EQ(job(id)->unit, "files");

  sql("UPDATE jobs SET state = 'cancelled' WHERE id = '" + id + "'");
  report(SyncProgress{7, std::nullopt, std::nullopt, "files"});
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(job(id)->done, 5);

  // A row that is gone cancels too; no job id does nothing at all.
  auto other = r.job_cancel_flag("gone");
  progress_reporter(r, std::string("gone"), other)(SyncProgress{1});
  EXPECT_TRUE(other->load());
  auto loose = r.job_cancel_flag(std::nullopt);
  progress_reporter(r, std::nullopt, loose)(SyncProgress{1});
  EXPECT_FALSE(loose->load());
}

TEST(Permits, ByKindAndSwitch) {
  using store::SourceKind;
  struct Case {
    SourceKind kind;
    bool enabled;
    std::string vendor;  // empty: refused
    std::string refusal;
  };
  const std::string no_cloud = " has no cloud; nothing should be leaving this computer for it";
  std::vector<Case> cases{
      {SourceKind::Plaud, true, "plaud", ""},
      {SourceKind::HiDock, true, "hidock", ""},
      {SourceKind::ReMarkable, true, "remarkable", ""},
      {SourceKind::Inq, true, "inq", ""},
      {SourceKind::Inq, false, "", "Nothing may be sent to inq from this source. Turn that on in Settings, under Sources."},
      {SourceKind::Plaud, false, "", "Nothing may be sent to Plaud from this source. Turn that on in Settings, under Sources."},
      {SourceKind::LocalFolder, true, "", "Folder" + no_cloud},
      {SourceKind::LocalFolder, false, "", "Folder" + no_cloud},
      {SourceKind::HiDockUsb, true, "", "HiDock over USB" + no_cloud},
      {SourceKind::ReMarkableUsb, false, "", "reMarkable over USB" + no_cloud},
      {SourceKind::Sample, true, "", "Sample notes" + no_cloud},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(store::to_text(c.kind)));
    auto p = permit_source_sync(c.enabled, c.kind, "metadata");
    if (c.vendor.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->vendor, c.vendor);
    EXPECT_EQ(p->payload, "sync");
    EXPECT_EQ(p->purpose, "metadata");
  }
  // The purpose comes back unchanged, empty included, and the ledger entry
  // carries the scope as its payload.
  auto empty = permit_source_sync(true, SourceKind::Inq, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->purpose, "");
  auto entry = jobs::new_processed_by(*empty, std::nullopt, 42, std::nullopt);
  EXPECT_EQ(entry.vendor, "inq");
  EXPECT_EQ(entry.payload, "sync");
  EXPECT_EQ(entry.at, 42);
}

}  // namespace
}  // namespace bm::ingest
