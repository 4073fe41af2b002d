// The registry's cancel-flag table and call threads, the adapter list and
// lookup, and the progress reporter.
#include "ingest/source_registry.h"

#include <fmt/format.h>

#include "core/log.h"
#include "jobs/job.h"
#include "jobs/queue.h"
#include "store/secrets.h"

namespace bm::ingest {

SourceRegistry::SourceRegistry(store::ArchiveDbPtr db, std::filesystem::path media_folder,
                               std::vector<AdapterPtr> adapters)
    : db_(std::move(db)), media_folder_(std::move(media_folder)), adapters_(std::move(adapters)) {}

SourceRegistry::~SourceRegistry() {
  stop_jobs();
  std::vector<CallThread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

void SourceRegistry::stop_jobs() {
  std::lock_guard lock(flags_mu_);
  stopping_ = true;
  for (auto& [id, flag] : flags_) flag->store(true);
}

bool SourceRegistry::stopping() const {
  std::lock_guard lock(flags_mu_);
  return stopping_;
}

CancelFlagPtr SourceRegistry::job_cancel_flag(std::optional<std::string_view> job_id) {
  if (!job_id) return std::make_shared<CancelFlag>(false);
  std::lock_guard lock(flags_mu_);
  auto it = flags_.find(*job_id);
  if (it != flags_.end()) return it->second;
  // A job claimed just as the workers stop is stopped too.
  auto flag = std::make_shared<CancelFlag>(stopping_);
  flags_.emplace(std::string(*job_id), flag);
  return flag;
}

void SourceRegistry::release_cancel_flag(std::optional<std::string_view> job_id) {
  if (!job_id) return;
  std::lock_guard lock(flags_mu_);
  auto it = flags_.find(*job_id);
  if (it != flags_.end()) flags_.erase(it);
}

void SourceRegistry::spawn(std::function<void()> work) {
  std::lock_guard lock(threads_mu_);
  // Join the calls that have ended, so dropped ones do not pile up.
  std::erase_if(threads_, [](CallThread& t) {
    if (!t.finished->load()) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), finished] {
    work();
    finished->store(true);
  });
  threads_.push_back(CallThread{std::move(thread), std::move(finished)});
}

Result<AdapterPtr> adapter_for(const SourceRegistry& registry, store::SourceKind kind) {
  for (const auto& a : registry.adapters())
    if (a->kind() == kind) return a;
  return fail(AppError::not_found(fmt::format("no adapter for {}", store::to_text(kind))));
}

std::vector<store::SourceKind> synced_kinds(const std::vector<AdapterPtr>& adapters) {
  std::vector<store::SourceKind> kinds;
  for (const auto& a : adapters)
    if (std::find(kinds.begin(), kinds.end(), a->kind()) == kinds.end()) kinds.push_back(a->kind());
  return kinds;
}

ProgressReporter progress_reporter(const SourceRegistry& registry,
                                   std::optional<std::string> job_id, CancelFlagPtr cancel) {
  return [db = registry.db_ptr(), job_id = std::move(job_id),
          cancel = std::move(cancel)](const SyncProgress& p) {
    if (!job_id) return;
    auto lock = db->lock();
    auto state = jobs::read_job_state(*lock, *job_id);
    if (!state || !*state || !jobs::is_live(**state)) {
      cancel->store(true);
      return;
    }
    std::optional<std::string_view> label;
    if (p.label) label = *p.label;
    // done and total count in the report's unit, which may differ from the
    // one the job was queued with (a fetch queued in bytes reads pages).
    std::optional<std::string_view> unit;
    if (!p.unit.empty()) unit = p.unit;
    // A full or failing disk is no reason to stop: the sync meets it in its
    // own writes, and fails saying so, rather than end as if cancelled.
    if (auto stored = jobs::update_job_progress(*lock, *job_id, p.done, p.total, label, unit);
        !stored && !store::archive_cannot_write(stored.error()))
      cancel->store(true);
  };
}

}  // namespace bm::ingest
