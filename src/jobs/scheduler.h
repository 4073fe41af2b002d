// The scheduler: once a minute it queues a sync for every enabled source
// whose interval has passed and an export run for every rule with work to
// do. It claims nothing and keeps no state between ticks.
#pragma once

#include <memory>

#include "jobs/neighbours.h"
#include "jobs/worker_env.h"

namespace bm::jobs {

struct SchedulerServices {
  std::shared_ptr<SyncSources> sources;           // none: no source is synced
  std::shared_ptr<ExportScheduling> export_rules;  // none: the export pass is skipped
};

// One sync pass at `now`; failures are logged, never returned.
void run_sync_pass(const SchedulerServices& services, const WorkerEnv& env);
// One export pass at `now`, under one hold of the lock in one transaction.
void run_export_pass(const SchedulerServices& services, const WorkerEnv& env);

// Waits a tick, then runs both passes; ends when the stop flag is set.
void run_scheduler(const SchedulerServices& services, const WorkerEnv& env);

}  // namespace bm::jobs
