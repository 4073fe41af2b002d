// Start-up of the background work: the launch recovery steps in their order,
// then the ten worker loops, each on its own thread. The job bodies and the
// start-up services of other subsystems are handed in by the application,
// since this folder may not include them; a worker whose body is not there
// yet is not started, and its rows wait in the queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/neighbours.h"
#include "jobs/worker_env.h"
#include "jobs/worker_loops.h"

namespace bm::jobs {

struct StartupServices {
  // Writes the transcript chunker into the chunker slot.
  std::function<void()> install_chunker;
  // Installs the embedder named by the settings now: true when the vector
  // arm is live.
  std::function<Result<bool>()> install_embedder;
  // Installs it on a thread of its own and returns at once.
  std::function<void()> schedule_embedder_install;
  // Deletes stored vectors whose chunk is gone; returns how many. Takes the
  // lock itself (in windows: both stores are read whole).
  std::function<Result<int64_t>(store::ArchiveDb&)> prune_orphan_vectors;
  std::shared_ptr<SyncSources> sources;
  std::shared_ptr<ExportScheduling> export_rules;
};

struct JobBodies {
  RepeatBody ingest;      // claims sync and fetch rows itself
  RepeatBody download;    // claims download rows itself
  RepeatBody transcribe;  // claims transcribe rows itself
  ClaimBody ink;          // finishes its own row on success
  ClaimBody waveform;
  ClaimBody narrate;
  ClaimBody export_rule;  // reports its summary as FinalProgress
  ClaimBody embed;
  SweepBody index_sweep;
  // The ink worker's own closing of a failed or cancelled row.
  std::function<void(const Job&, const AppError&, const WorkerEnv&)> ink_close_failure;
  // The embed worker's vector sweep and backfill check before each claim.
  std::function<bool(const WorkerEnv&)> embed_before_claim;
  // Tells the running ingest job to stop (its body waits on its own cancel
  // flag, not on the workers' stop); run when the workers stop.
  std::function<void()> stop_ingest;
};

// The loop descriptions with their names, kinds and log texts.
ClaimingWorker export_worker(ClaimBody body);
ClaimingWorker waveform_worker(ClaimBody body);
ClaimingWorker narrate_worker(ClaimBody body);
ClaimingWorker ink_worker(ClaimBody body,
                          std::function<void(const Job&, const AppError&, const WorkerEnv&)>
                              close_failure);
ClaimingWorker embed_worker(ClaimBody body, std::function<bool(const WorkerEnv&)> before_claim);

// The running workers. Dropping the set stops the loops (the flag also ends
// their waits) and joins them.
class WorkerSet {
 public:
  explicit WorkerSet(std::shared_ptr<WorkerStop> stop) : stop_(std::move(stop)) {}
  WorkerSet(WorkerSet&&) = default;
  WorkerSet& operator=(WorkerSet&&) = delete;
  ~WorkerSet();

  void start(std::string name, std::function<void()> loop);
  // A start-up step run beside the workers rather than before them; joined
  // with them, and not among the names.
  void start_step(std::function<void()> step);
  // Names of the started workers, in start order.
  const std::vector<std::string>& started() const { return names_; }

 private:
  std::shared_ptr<WorkerStop> stop_;
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
};

// Runs the start-up steps (each failure is logged and skipped) and starts the
// workers in their order: ingest, download, transcribe, ink, waveform,
// narrate, export, scheduler, index, embed.
WorkerSet start_workers(const WorkerEnv& env, const StartupServices& services,
                        const JobBodies& bodies);

}  // namespace bm::jobs
