// start_workers: the launch steps in order and the ten worker threads.
#include "jobs/workers.h"

#include <limits>

#include "core/log.h"
#include "jobs/launch_recovery.h"
#include "jobs/queue.h"
#include "jobs/scheduler.h"
#include "jobs/waveform_survey.h"
#include "store/lock_windows.h"
#include "store/settings_store.h"

namespace bm::jobs {

namespace {

// Prepares the background work at launch and runs it on threads. start_workers installs the
// chunker and embedder, repairs what an earlier run left in the queue, and then starts the loops.
// The helpers above it each run one launch step or wrap one loop, and the *_worker functions fill
// in how a claiming loop treats its rows. Steps log their failures and let the launch go on.
// WorkerEnv is copied into the threads, while WorkerSet holds the shared stop flag and joins the
// threads when it is destroyed.
std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.jobs"); }

// Picks between two ways to install: a local model is installed here and its outcome logged, while
// an own server is handed to the scheduling service, so the launch does not wait for it. A service
// that was not handed in is skipped.
void install_embedder_step(const WorkerEnv& env, const StartupServices& s) {
  auto provider = store::EmbedProviderKind::Local;
  {
    // The block gives the lock back before either install service is called, so neither runs with
    // the archive held.
    auto lock = env.db->lock();
    // Settings that cannot be loaded count as the local model.
    if (auto settings = store::load_settings(*lock)) provider = settings->embed_provider;
  }
  if (provider == store::EmbedProviderKind::OwnServer) {
    if (s.schedule_embedder_install) s.schedule_embedder_install();
    return;
  }
  if (!s.install_embedder) return;
  auto live = s.install_embedder();
  if (!live)
    logger()->error("embedder failed to install error={}", live.error().message());
  else if (*live)
    logger()->info("vector search arm is live");
  else
    logger()->info("running on the text arms only");
}

// Runs on a start-up thread of its own, so it may overlap the later launch steps and the workers.
// It passes the archive itself and holds no lock, since the service takes it. A count of zero logs
// nothing.
void prune_vectors_step(const WorkerEnv& env, const StartupServices& s) {
  if (!s.prune_orphan_vectors) return;
  Result<int64_t> pruned = s.prune_orphan_vectors(*env.db);
  if (!pruned)
    logger()->error("vector prune failed error={}", pruned.error().message());
  else if (*pruned > 0)
    logger()->info("pruned vectors whose chunks are gone vectors={}", *pruned);
}

void recover_step(const WorkerEnv& env) {
  // The starting value is only there so the result can outlive the lock's block; the logging below
  // then runs with the lock released.
  Result<InterruptedWork> done = InterruptedWork{};
  {
    auto lock = env.db->lock();
    done = recover_interrupted_work(*lock, *env.clock);
  }
  if (!done)
    logger()->error("ingest recovery failed error={}", done.error().message());
  else if (done->jobs || done->docs)
    logger()->info("recovered work interrupted by a previous run jobs={} docs={}", done->jobs,
                   done->docs);
}

// synced lists the source kinds that can still sync. It is empty when no sources service was
// handed in, and the step still runs then.
void retire_step(const WorkerEnv& env, const std::vector<store::SourceKind>& synced) {
  Result<RetiredFailures> done = RetiredFailures{};
  {
    auto lock = env.db->lock();
    done = retire_stale_failures(*lock, synced);
  }
  if (!done)
    logger()->error("could not retire stale failures error={}", done.error().message());
  else if (done->jobs || done->sources)
    logger()->info("retired failures nobody can retry jobs={} sources={}", done->jobs,
                   done->sources);
}

// Documents the backlog reads under one hold of the lock.
constexpr int64_t kBacklogWindow = 2000;

// Each pass takes the next 2000 rowids above the last one seen. With 4500 documents the windows
// hold 2000, 2000 and 500 rows, and a fourth pass finds none and ends the run. The total is logged
// only after the last window succeeds.
void waveform_backlog_step(const WorkerEnv& env) {
  // The whole documents table is read: at 100,000 notes that held every
  // command (and the launch) for a tenth of a second, so it goes a window of
  // rows at a time.
  int64_t total = 0;
  // The lowest possible rowid, so that negative rowids would be covered too; only the lowest value
  // itself falls outside the strict comparison.
  int64_t after = std::numeric_limits<int64_t>::min();
  Status queued = store::run_in_lock_windows(*env.db, [&](store::Connection& conn) -> Result<bool> {
    BM_TRY(auto st, conn.cached("SELECT max(rowid) FROM (SELECT rowid FROM documents WHERE rowid > ?1 "
                                "ORDER BY rowid LIMIT ?2)"));
    st.bind_all(after, kBacklogWindow);
    BM_TRY(bool row, st.step());
    // max() over no rows still gives one row, holding NULL, so the null check is what ends the
    // loop.
    if (!row || st.col_is_null(0)) return false;
    int64_t upto = st.col_i64(0);
    // upto is already copied out. Resetting ends the read before the enqueue writes on the same
    // connection.
    st.reset();
    BM_TRY(int64_t n, enqueue_waveform_backlog(conn, *env.clock, after, upto));
    total += n;
    // Moves on by rowid and not by the number queued, so a window with nothing to queue still
    // makes progress.
    after = upto;
    return true;
  });
  if (!queued)
    logger()->error("could not queue the waveform backlog error={}", queued.error().message());
  else if (total > 0)
    logger()->info("queued the waveform backlog recordings={}", total);
}

// The survey is given the archive without a lock held here; the lock is taken only for the short
// enqueue. An answer of false from the enqueue is no error and is not logged.
void waveform_rescale_step(const WorkerEnv& env) {
  auto stale = list_stale_waveforms(*env.db, env.media_dir);
  if (!stale) {
    logger()->error("could not survey the waveform resolutions error={}",
                    stale.error().message());
    return;
  }
  if (stale->empty()) return;
  auto n = static_cast<int64_t>(stale->size());
  Result<bool> queued = false;
  {
    auto lock = env.db->lock();
    queued = enqueue_waveform_rescale(*lock, n, *env.clock);
  }
  if (!queued)
    logger()->error("could not queue the waveform rescale error={}", queued.error().message());
  else if (*queued)
    logger()->info("queued the waveform rescale recordings={}", n);
}

// A worker without a body gets no thread and does not appear among the started names.
void start_claiming(WorkerSet& set, const WorkerEnv& env, ClaimingWorker worker) {
  if (!worker.body) {
    logger()->debug("worker not started, no job body name={}", worker.name);
    return;
  }
  // Copied first because worker is moved into the lambda in the same call, and the order in which
  // arguments are evaluated is not fixed. The lambda owns its worker and env, since the thread
  // outlives this function's arguments.
  std::string name = worker.name;
  set.start(name, [worker = std::move(worker), env] { run_claiming_loop(worker, env); });
}

void start_repeating(WorkerSet& set, const WorkerEnv& env, RepeatingWorker worker) {
  if (!worker.body) {
    logger()->debug("worker not started, no job body name={}", worker.name);
    return;
  }
  std::string name = worker.name;
  set.start(name, [worker = std::move(worker), env] { run_repeating_loop(worker, env); });
}

}  // namespace

namespace {

ClaimingWorker claiming(std::string name, JobKind kind, ClaimBody body,
                        spdlog::level::level_enum level, std::string failure_message) {
  ClaimingWorker w;
  w.name = std::move(name);
  w.kinds = {kind};
  w.body = std::move(body);
  w.failure_level = level;
  w.failure_message = std::move(failure_message);
  return w;
}

}  // namespace

ClaimingWorker export_worker(ClaimBody body) {
  ClaimingWorker w = claiming("export", JobKind::Export, std::move(body), spdlog::level::warn,
                              "an export rule failed");
  w.notify_on_change = true;
  return w;
}

ClaimingWorker waveform_worker(ClaimBody body) {
  ClaimingWorker w = claiming("waveform", JobKind::Waveform, std::move(body),
                              spdlog::level::warn, "waveform backfill failed");
  // The mark keeps a recording that will not decode out of the launch backlog.
  w.after_failure = [](const Job& job, const AppError& error, const WorkerEnv& env) {
    if (!job.doc_id) return;
    auto lock = env.db->lock();
    (void)set_peaks_error(*lock, *job.doc_id, error.message(), *env.clock);
  };
  return w;
}

ClaimingWorker narrate_worker(ClaimBody body) {
  ClaimingWorker w = claiming("narrate", JobKind::Narrate, std::move(body), spdlog::level::warn,
                              "reading aloud failed");
  w.cancel_is_failure = true;
  return w;
}

// The body closes the row when it succeeds, so close_failure is needed for the row of a failed or
// cancelled job.
ClaimingWorker ink_worker(
    ClaimBody body,
    std::function<void(const Job&, const AppError&, const WorkerEnv&)> close_failure) {
  ClaimingWorker w = claiming("ink", JobKind::InkConvert, std::move(body), spdlog::level::err,
                              "ink conversion failed");
  w.body_finishes_row = true;
  w.cancel_is_failure = true;
  w.close_failure = std::move(close_failure);
  return w;
}

ClaimingWorker embed_worker(ClaimBody body, std::function<bool(const WorkerEnv&)> before_claim) {
  ClaimingWorker w =
      claiming("embed", JobKind::Embed, std::move(body), spdlog::level::err,
               "embed job failed; the archive is still searchable on its text arms");
  w.before_claim = std::move(before_claim);
  return w;
}

// The emptiness check must come first: a set that was moved from has no threads and a null stop_.
// The flag is set before the first join, because a loop that was never told to stop would keep
// join waiting forever.
WorkerSet::~WorkerSet() {
  if (threads_.empty()) return;
  stop_->set();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// Only this adds a name. start_step adds a thread alone, so positions in names_ and threads_ do
// not match.
void WorkerSet::start(std::string name, std::function<void()> loop) {
  names_.push_back(std::move(name));
  threads_.emplace_back(std::move(loop));
}

void WorkerSet::start_step(std::function<void()> step) { threads_.emplace_back(std::move(step)); }

WorkerSet start_workers(const WorkerEnv& env, const StartupServices& services,
                        const JobBodies& bodies) {
  // Built before anything else, so threads already started are stopped and joined if a later step
  // throws.
  WorkerSet set(env.stop);
  if (services.install_chunker) services.install_chunker();
  install_embedder_step(env, services);
  // Reading both vector stores whole took most of a second at 100,000 notes
  // before the first listing could be answered; beside the workers, in
  // windows, it holds nobody up.
  set.start_step([env, services] { prune_vectors_step(env, services); });
  std::vector<store::SourceKind> synced;
  if (services.sources) synced = services.sources->synced_kinds();
  // Must finish before the first loop starts, or a row just claimed by this run could be taken for
  // one the previous run left behind.
  recover_step(env);
  retire_step(env, synced);

  // Registered before the ingest loop starts, so a stop cannot arrive while the body runs without
  // its own cancel hook.
  if (bodies.ingest && bodies.stop_ingest) env.stop->on_set(bodies.stop_ingest);
  start_repeating(set, env, {"ingest", bodies.ingest, true});
  start_repeating(set, env, {"download", bodies.download, false});
  start_repeating(set, env, {"transcribe", bodies.transcribe, false});
  start_claiming(set, env, ink_worker(bodies.ink, bodies.ink_close_failure));

  // Beside the workers: neither reads anything the launch needs first.
  set.start_step([env] {
    waveform_backlog_step(env);
    waveform_rescale_step(env);
  });

  start_claiming(set, env, waveform_worker(bodies.waveform));
  start_claiming(set, env, narrate_worker(bodies.narrate));
  start_claiming(set, env, export_worker(bodies.export_rule));
  // Holds shared pointers to the services and is copied into the thread, which keeps them alive as
  // long as the loop runs. Unlike the other workers, the scheduler starts without a body check.
  SchedulerServices scheduling{services.sources, services.export_rules};
  set.start("scheduler", [scheduling, env] { run_scheduler(scheduling, env); });
  // The sweep loop has no start helper, so the missing-body check stands here and logs nothing.
  if (bodies.index_sweep) {
    SweepWorker index{"index", bodies.index_sweep};
    set.start("index", [index, env] { run_sweep_loop(index, env); });
  }
  start_claiming(set, env, embed_worker(bodies.embed, bodies.embed_before_claim));
  return set;
}

}  // namespace bm::jobs
