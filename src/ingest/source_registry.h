// What the ingest worker, the scheduler and the source commands each build for
// themselves: the adapters they are given (sources/source_adapters.h has this
// build's list) with the archive handle and
// the media folder, the per-job cancel flags, the progress reporter, and the
// threads adapter calls run on while a job watches its row.
//
// Usage in a job:
//   BM_TRY(auto adapter, adapter_for(registry, source.kind));
//   BM_TRY_STATUS(adapter->check(source));
//   SyncContext ctx{source, registry.media_folder(), registry.job_cancel_flag(job.id),
//                   progress_reporter(registry, job.id, flag)};
//   auto batch = registry.run_watched<SyncBatch>([=] { return adapter->sync(ctx, cursor); }, watch);
//   registry.release_cancel_flag(job.id);
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "ingest/source_adapter.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::ingest {

// How often a job looks at its row while an adapter call runs.
inline constexpr std::chrono::milliseconds kWatchInterval{100};

class SourceRegistry {
 public:
  SourceRegistry(store::ArchiveDbPtr db, std::filesystem::path media_folder,
                 std::vector<AdapterPtr> adapters);
  // Sets every flag still in the table and joins the threads of calls that
  // were dropped; an adapter ends them at its next check of the flag.
  ~SourceRegistry();
  SourceRegistry(const SourceRegistry&) = delete;
  SourceRegistry& operator=(const SourceRegistry&) = delete;

  const std::vector<AdapterPtr>& adapters() const { return adapters_; }
  store::ArchiveDb& db() const { return *db_; }
  const store::ArchiveDbPtr& db_ptr() const { return db_; }
  const std::filesystem::path& media_folder() const { return media_folder_; }

  // The flag stored for the job, made (false) on first use; with no job id a
  // new private flag every time.
  CancelFlagPtr job_cancel_flag(std::optional<std::string_view> job_id);
  // Forgets the job's entry; the next call for that id makes a new flag.
  void release_cancel_flag(std::optional<std::string_view> job_id);
  // The workers are stopping: sets every job's flag, and every flag made
  // from now on starts set, so the running job ends at its next check.
  void stop_jobs();
  // Whether stop_jobs was called: a job that ends cancelled was stopped by
  // the program, not by its user.
  bool stopping() const;

  // Runs `call` on a thread of its own and waits for it, running `watch`
  // before the first wait, every kWatchInterval while the call runs, and once
  // more when it answers. A failing watch drops the call (its answer is
  // discarded; the thread ends on its own) and is the result.
  template <typename T>
  Result<T> run_watched(std::function<Result<T>()> call, const std::function<Status()>& watch);

 private:
  // Starts a thread the registry joins; finished ones are joined here too.
  void spawn(std::function<void()> work);

  store::ArchiveDbPtr db_;
  std::filesystem::path media_folder_;
  std::vector<AdapterPtr> adapters_;

  mutable std::mutex flags_mu_;
  std::map<std::string, CancelFlagPtr, std::less<>> flags_;
  bool stopping_ = false;  // guarded by flags_mu_

  struct CallThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threads_mu_;
  std::vector<CallThread> threads_;
};

// The first adapter whose kind is `kind`; NotFound "no adapter for {kind}".
Result<AdapterPtr> adapter_for(const SourceRegistry& registry, store::SourceKind kind);

// The kinds that have an adapter, in adapter order: what the scheduler and
// the launch clean-up treat as syncable.
std::vector<store::SourceKind> synced_kinds(const std::vector<AdapterPtr>& adapters);
inline std::vector<store::SourceKind> synced_kinds(const SourceRegistry& registry) {
  return synced_kinds(registry.adapters());
}

// The reporter of a SyncContext: with no job id it does nothing; otherwise,
// under the archive lock, it sets `cancel` when the row is gone or no longer
// queued or running, else stores done (and total, label and unit when
// given), and sets `cancel` when that write fails, unless for a full or
// failing disk (store::archive_cannot_write), which the sync's own writes
// then report.
ProgressReporter progress_reporter(const SourceRegistry& registry,
                                   std::optional<std::string> job_id, CancelFlagPtr cancel);

template <typename T>
Result<T> SourceRegistry::run_watched(std::function<Result<T>()> call,
                                      const std::function<Status()>& watch) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> answer;
  };
  auto slot = std::make_shared<Slot>();
  BM_TRY_STATUS(watch());
  spawn([slot, call = std::move(call)] {
    Result<T> answer = [&]() -> Result<T> {
      try {
        return call();
      } catch (...) {
        return fail(error_from_thrown(std::current_exception(), "the source stopped unexpectedly: "));
      }
    }();
    std::lock_guard lock(slot->mu);
    slot->answer.emplace(std::move(answer));
    slot->cv.notify_all();
  });
  while (true) {
    bool answered;
    {
      std::unique_lock lock(slot->mu);
      answered = slot->cv.wait_for(lock, kWatchInterval, [&] { return slot->answer.has_value(); });
    }
    BM_TRY_STATUS(watch());
    if (answered) {
      std::lock_guard lock(slot->mu);
      return std::move(*slot->answer);
    }
  }
}

}  // namespace bm::ingest
