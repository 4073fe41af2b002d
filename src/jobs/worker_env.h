// The handles every worker loop and job body receives from start-up: the
// archive, the media folder, the stop flag, the archive-changed notifier, and
// the clock and sleeper the loops wait with.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "jobs/job_clock.h"
#include "jobs/worker_stop.h"
#include "store/archive_db.h"

namespace bm::jobs {

// Emits "archive-changed" to the front end; logs its own failure.
using ArchiveChangedNotifier = std::function<void()>;

inline constexpr std::chrono::milliseconds kIdleWait{2000};
inline constexpr std::chrono::milliseconds kSchedulerTick{60000};

struct WorkerEnv {
  store::ArchiveDbPtr db;
  std::filesystem::path media_dir;
  std::shared_ptr<WorkerStop> stop = std::make_shared<WorkerStop>();
  ArchiveChangedNotifier notify_archive_changed;  // may be empty
  std::shared_ptr<Sleeper> sleeper = system_sleeper();
  const Clock* clock = &system_clock();

  void idle(std::chrono::milliseconds d = kIdleWait) const { sleeper->sleep(d, *stop); }
  void notify() const {
    if (notify_archive_changed) notify_archive_changed();
  }
};

}  // namespace bm::jobs
