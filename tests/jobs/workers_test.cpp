// start_workers on an archive left by a hard exit: the start-up steps, the
// workers started in their order on real threads, and a job run through one
// of them; then the set is dropped, which stops and joins every loop.
#include "jobs/workers.h"

#include <future>

#include "jobs/queue.h"
#include "tests/jobs/jobs_test_util.h"
#include "store/settings_kv.h"

namespace bm::jobs {
namespace {

using namespace std::chrono_literals;
using store::SourceKind;
using testing::ArchiveTest;
using testing::JobsLog;

// Names one kind as synced and answers every enqueue with an error, so no sync job can be queued
// through it.
class NoSyncs final : public SyncSources {
 public:
  std::vector<SourceKind> synced_kinds() const override { return {SourceKind::Plaud}; }
  Result<std::string> enqueue_source_sync(std::string_view) override {
    return fail(AppError::msg("not in this test"));
  }
};

class StartWorkersTest : public ArchiveTest {
 protected:
  // Each callback notes its name in steps_ through this, so the fixture must outlive the
  // WorkerSet. The results are read when a callback runs, not when services() is called. The tests
  // read steps_ once the set is gone.
  StartupServices services() {
    StartupServices s;
    s.install_chunker = [this] { steps_.push_back("chunker"); };
    s.install_embedder = [this]() -> Result<bool> {
      steps_.push_back("embedder");
      return embedder_result_;
    };
    s.schedule_embedder_install = [this] { steps_.push_back("embedder later"); };
    s.prune_orphan_vectors = [this](store::ArchiveDb&) -> Result<int64_t> {
      steps_.push_back("prune");
      return prune_result_;
    };
    s.sources = std::make_shared<NoSyncs>();
    return s;
  }
  std::vector<std::string> steps_;
  Result<bool> embedder_result_ = true;
  Result<int64_t> prune_result_ = 3;
};

TEST_F(StartWorkersTest, RecoversThenStartsTheTenWorkersInOrder) {
  // One leftover for each recovery step checked below: a sync still marked running, a failed sync
  // job of the source off, a recording with media and an export that was running.
  add_source("plaud", "plaud", true, "running", std::nullopt, std::nullopt, "was fine");
  add_source("off", "plaud", false);
  add_doc({.id = "rec", .source_id = "plaud", .title = "Standup", .media_sha = "ab"});
  std::string interrupted = queue_in_state(JobKind::Export, "running");
  queue_in_state(JobKind::Sync, "failed", {}, "off");

  // set_value throws on a second call, so each body may run only once; there is one export job and
  // one recording to draw. The bodies capture the promises by reference, so these live outside the
  // scope of the set.
  std::promise<Job> exported;
  std::promise<Job> drawn;
  // Succeeds without a job, so the ingest, download and transcribe loops have nothing to report.
  auto empty_repeat = [](const WorkerEnv&) -> Result<std::optional<Job>> {
    return std::optional<Job>();
  };
  auto nothing = [](const Job&, const WorkerEnv&) -> Result<JobOutcome> { return JobOutcome{}; };
  JobBodies bodies;
  bodies.ingest = bodies.download = bodies.transcribe = empty_repeat;
  bodies.ink = bodies.narrate = bodies.embed = nothing;
  bodies.export_rule = [&](const Job& j, const WorkerEnv&) -> Result<JobOutcome> {
    exported.set_value(j);
    return JobOutcome{};
  };
  bodies.waveform = [&](const Job& j, const WorkerEnv&) -> Result<JobOutcome> {
    drawn.set_value(j);
    return JobOutcome{};
  };
  bodies.index_sweep = [](const WorkerEnv&) -> Result<bool> { return false; };

  JobsLog log;
  WorkerEnv e = env();
  e.clock = &system_clock();
  {
    // The inner scope ends the set before the checks that follow it. Dropping it joins the loops,
    // so steps_, the database and the log no longer change while they are read.
    WorkerSet set = start_workers(e, services(), bodies);
    EXPECT_EQ(set.started(),
              (std::vector<std::string>{"ingest", "download", "transcribe", "ink", "waveform",
                                        "narrate", "export", "scheduler", "index", "embed"}));
    auto got = exported.get_future();
    // The wait is bounded so that a worker that never picks up its job fails the test instead of
    // hanging it. The early return of ASSERT still drops the set and joins the threads.
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get().id, interrupted);
    auto wave = drawn.get_future();
    ASSERT_EQ(wave.wait_for(30s), std::future_status::ready);
    // The test adds no waveform job itself: start-up queued it for rec, and the label carries that
    // document's title.
    EXPECT_EQ(wave.get().label, "Drawing the waveform for Standup");
  }
  EXPECT_EQ(steps_, (std::vector<std::string>{"chunker", "embedder", "prune"}));
  EXPECT_EQ(text("SELECT sync_status || '/' || last_error FROM sources WHERE id = 'plaud'"),
            "failed/The last sync was interrupted.");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'sync'"), 0);
  std::string lines = log.text();
  // The counts follow from the rows added: the export is the recovered job, the failed sync the
  // retired one, rec the one recording, and vectors=3 is prune_result_. The stopped lines are
  // written on the way down, so the log is read after the scope.
  for (const auto* line : {"vector search arm is live", "pruned vectors whose chunks are gone vectors=3",
                           "recovered work interrupted by a previous run jobs=1 docs=0",
                           "retired failures nobody can retry jobs=1 sources=0",
                           "queued the waveform backlog recordings=1", "export worker stopped",
                           "scheduler stopped", "index worker stopped", "embed worker stopped"})
    EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
}

TEST_F(StartWorkersTest, EachStepLogsItsOwnFailureAndStartUpGoesOn) {
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::upsert_setting(*lock, "settings", R"({"embedProvider":"own-server"})"));
  }
  prune_result_ = fail(AppError::db("no such table: vec_chunks"));
  JobsLog log;
  {
    WorkerSet set = start_workers(env(), services(), JobBodies{});
    // Without bodies only the scheduler runs.
    EXPECT_EQ(set.started(), std::vector<std::string>{"scheduler"});
  }
  EXPECT_EQ(steps_, (std::vector<std::string>{"chunker", "embedder later", "prune"}));
  EXPECT_TRUE(log.has("vector prune failed error=database: no such table: vec_chunks"));

  steps_.clear();
  // Without a stored record the default one applies, so the embedder step runs at once and can
  // fail with the error set next.
  exec("DELETE FROM settings");
  embedder_result_ = fail(AppError::msg("model files are missing"));
  prune_result_ = 0;
  add_source("plaud", "plaud", true);
  add_doc({.id = "rec", .source_id = "plaud", .title = "Standup", .media_sha = "ab"});
  // Recovery, retirement and the waveform backlog each need this table, so each must log its own
  // line. The checks stop after "database: " because the rest is the database's wording.
  exec("DROP TABLE jobs");
  {
    WorkerSet set = start_workers(env(), services(), JobBodies{});
  }
  EXPECT_EQ(steps_, (std::vector<std::string>{"chunker", "embedder", "prune"}));
  std::string lines = log.text();
  for (const auto* line : {"embedder failed to install error=model files are missing",
                           "ingest recovery failed error=database: ",
                           "could not retire stale failures error=database: ",
                           "could not queue the waveform backlog error=database: "})
    EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
}

// The embedder step reads the provider as the settings loader does: a record
// it cannot read as a whole is the default record, the local model.
TEST_F(StartWorkersTest, TheEmbedderStepSeesWhatTheSettingsLoaderReads) {
  // Each record names own-server, so only the rest of it decides. With the theme bear it is read
  // and the install is put off; an unknown theme, a repeated key, a null, a negative width or 30.0
  // turns the whole record into the default.
  const struct {
    const char* record;
    const char* step;
  } cases[] = {
      {R"({"embedProvider":"own-server","theme":"bear"})", "embedder later"},
      {R"({"embedProvider":"own-server","theme":"neon"})", "embedder"},
      {R"({"embedProvider":"own-server","embedProvider":"own-server"})", "embedder"},
      {R"({"embedProvider":"own-server","clipShortcut":null})", "embedder"},
      {R"({"embedProvider":"own-server","listWidth":-5})", "embedder"},
      {R"({"embedProvider":"own-server","syncIntervalMinutes":30.0})", "embedder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    {
      auto lock = db_->lock();
      ASSERT_TRUE(store::upsert_setting(*lock, "settings", c.record));
    }
    steps_.clear();
    { WorkerSet set = start_workers(env(), services(), JobBodies{}); }
    EXPECT_EQ(steps_, (std::vector<std::string>{"chunker", c.step, "prune"}));
  }
}

}  // namespace
}  // namespace bm::jobs
