// Claim-and-finish throughput of the queue: 10,000 no-op export jobs run by
// two claiming loops that compete for the same kind on one archive, with a
// backlog of finished rows in the table as a long-lived archive has.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_check.h"
#include "jobs/queue.h"
#include "jobs/worker_loops.h"
#include "store/archive_open.h"

namespace {

namespace fs = std::filesystem;
using namespace bm::jobs;

// Measures two threads draining one job queue through claiming_turn. BenchArchive creates a
// temporary archive with its finished rows once; each iteration then queues kJobs more with the
// clock paused, and the timed part runs from starting the threads to joining them. The threads
// share the worker, the environment and an atomic tally, which must end at kJobs.
constexpr int kJobs = 10'000;
constexpr int kFinishedRows = 50'000;

using bm::bench::check;

struct BenchArchive {
  fs::path dir;
  bm::store::ArchiveDbPtr db;
  BenchArchive() {
    std::string tmpl = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    db = check(bm::store::open_archive_in(dir / "data"));
    auto lock = db->lock();
    auto tx = check(lock->begin());
    NewJob old;
    old.kind = JobKind::Export;
    old.label = "finished";
    // Each row is enqueued and then finished directly, without a claim, all inside one transaction
    // that only the commit below makes lasting.
    for (int i = 0; i < kFinishedRows; ++i) {
      std::string id = check(enqueue_job(*lock, old));
      check(finish_job(*lock, id, JobState::Done, std::nullopt));
    }
    check(tx.commit());
  }
  ~BenchArchive() {
    // Drops this handle before the files under it are deleted. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void queue_backlog() {
    auto lock = db->lock();
    auto tx = check(lock->begin());
    NewJob job;
    job.kind = JobKind::Export;
    job.label = "no-op";
    for (int i = 0; i < kJobs; ++i) check(enqueue_job(*lock, job));
    check(tx.commit());
  }
};

void BM_TwoLoopsClaimAndFinish(benchmark::State& state) {
  BenchArchive archive;
  ClaimingWorker worker;
  worker.name = "export";
  worker.kinds = {JobKind::Export};
  worker.body = [](const Job&, const WorkerEnv&) -> bm::Result<JobOutcome> {
    return JobOutcome{};
  };
  WorkerEnv env;
  env.db = archive.db;
  env.media_dir = archive.dir;
  for (auto _ : state) {
    state.PauseTiming();
    archive.queue_backlog();
    state.ResumeTiming();
    // Counts turns that returned true in either thread: 9,999 or 10,001 fails the check after the
    // joins.
    std::atomic<int> ran{0};
    auto loop = [&] {
      while (claiming_turn(worker, env)) ran.fetch_add(1);
    };
    std::thread a(loop);
    std::thread b(loop);
    a.join();
    b.join();
    if (ran.load() != kJobs) state.SkipWithError("not every job ran exactly once");
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
// Wall time is used because the work happens on threads a and b, not on the benchmark's own
// thread.
BENCHMARK(BM_TwoLoopsClaimAndFinish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
