// The ingest worker's job body: claims one sync or fetch job and runs it. A
// sync calls the source's adapter batch by batch, records each batch's items
// with its cursor in one transaction and marks the source "ok" or "failed";
// a fetch brings one document's media and queues the work that reads it.
// The archive lock is taken only for short steps, never while the adapter
// works; the job's row is watched every 100 ms so a cancellation stops it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "ingest/source_registry.h"
#include "jobs/worker_env.h"
#include "jobs/job.h"
#include "jobs/neighbours.h"
#include "store/archive_db.h"
#include "store/sources.h"

namespace bm::ingest {

// Queues a sync job for the source (no check for one already live); the
// job's id. Msg for a kind that is never synced or a switched-off source.
Result<std::string> enqueue_source_sync(SourceRegistry& registry, std::string_view source_id);

// Claims the next sync or fetch job and runs it to its end state; the job,
// or none when nothing was queued. Errors only when even the claim failed.
// A close that cannot be written (a full disk) is tried again until it is,
// paced by the worker's sleeper and ended by its stop or the registry's
// (`worker` absent: the system's sleeper and the registry's stop alone); a
// row the program's end leaves running is queued again at the next start.
Result<std::optional<jobs::Job>> run_ingest_job(SourceRegistry& registry, const jobs::WorkerEnv* worker = nullptr);

// "UPDATE sources SET cursor = ?2 WHERE id = ?1"; none writes NULL.
Status save_source_cursor(store::Connection& conn, std::string_view source_id,
                          std::optional<std::string_view> cursor);
// Status and error; "ok" also stamps last_sync_at with now.
Status set_source_sync_status(store::Connection& conn, std::string_view source_id,
                              store::SyncStatus status, std::optional<std::string_view> error);

// Takes back the media stored anew for items that were not recorded, unless
// a note uses it: on a full disk it is the room the archive needs to say the
// work failed, and the next try stores it again. Blocking.
void take_back_unrecorded_media(store::ArchiveDb& db, const std::filesystem::path& media_folder,
                                std::span<const ItemMedia> placed);

// The queue's view of the sources: the synced kinds and enqueue_source_sync
// over a registry of its own.
class IngestSources : public jobs::SyncSources {
 public:
  explicit IngestSources(std::shared_ptr<SourceRegistry> registry) : registry_(std::move(registry)) {}
  std::vector<store::SourceKind> synced_kinds() const override;
  Result<std::string> enqueue_source_sync(std::string_view source_id) override;

 private:
  std::shared_ptr<SourceRegistry> registry_;
};

namespace detail {
// The fetch branch; the frame (closing the row, clean-up) is run_ingest_job's.
Status run_fetch(SourceRegistry& registry, const jobs::Job& job);
// The row watch every adapter call runs under: Cancelled when the row is
// gone or no longer live, or when the flag was set; a failure to read the
// row is its error. Every failure leaves the flag set.
Status watch_job_row(store::ArchiveDb& db, std::string_view job_id, const CancelFlagPtr& flag);
// Inside a job's transaction: an inq source switched off meanwhile stops the
// job (Cancelled); other kinds carry on to the end.
Status require_inq_enabled(store::Connection& conn, std::string_view source_id);
}  // namespace detail

}  // namespace bm::ingest
