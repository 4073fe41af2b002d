// run_ingest_job's frame (claim, dispatch, end state, cancellation clean-up,
// closing the row) and its sync branch; enqueue_source_sync and the source
// status writers. The fetch branch is fetch_job.cpp.
#include "ingest/ingest_job.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <iterator>
#include <limits>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "ingest/file_intake.h"
#include "ingest/inq_snapshot.h"
#include "ingest/record_item.h"
#include "jobs/job_close.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "store/documents.h"
#include "store/hold_pacer.h"
#include "store/savepoint.h"
#include "store/watched_files.h"

namespace bm::ingest {

namespace {

using detail::require_inq_enabled;
using jobs::require_live_job;

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

bool never_synced(store::SourceKind kind) {
  return kind == store::SourceKind::Recorder || kind == store::SourceKind::Authored ||
         kind == store::SourceKind::Sample;
}

// The running state of one sync.
struct SyncRun {
  std::optional<std::string> cursor;
  std::optional<int64_t> total;
  int64_t recorded = 0;
  int64_t fetches_queued = 0;
  int64_t skipped = 0;
  int64_t unsettled = 0;  // items the last listing passed over as still changing
  bool gave_way = false;  // ended while waiting for them, for other work
};

// A sync that waited for items still changing and gave way to other work
// queues one more of its source at this priority: behind every other sync
// and fetch, so that two such syncs never hand the worker to each other.
constexpr int64_t kSettleFollowUpPriority = 0;
// The longest wait between two listings of a source whose items stay
// changing (a recording still being made), reached by doubling.
constexpr std::chrono::milliseconds kSettleWaitCap{60000};

Status stamp_attempt(store::ArchiveDb& db, std::string_view source_id) {
  auto lock = db.lock();
  BM_TRY(auto st, lock->cached("UPDATE sources SET last_sync_attempt_at=?2 WHERE id=?1"));
  st.bind_all(source_id, unix_millis_now());
  return st.run();
}

std::string item_log_text(const RemoteItem& item) {
  return fmt::format("{} ({})", item.external_id, item.title);
}

// A batch is recorded in pieces, each under one short hold of the lock and a
// transaction of its own, so a command waits behind one piece at most: 64
// notes under one hold kept a click waiting for a tenth of a second on a
// large archive. The last piece saves the cursor with its items; an ended
// program before that leaves the earlier pieces' notes in, and the next sync
// reads those files again and finds them recorded.
constexpr auto kRecordHold = std::chrono::milliseconds(8);

// One batch's items and its cursor. Each item runs under a savepoint of its
// own, so an item that cannot be recorded leaves nothing behind when it is
// skipped. The keys grow with the jobs the batch queues; a skipped item's
// jobs are rolled back, and so are its keys. What the pieces committed is
// added to `committed` as each commits, so a failure later still counts it.
Status record_batch(store::ArchiveDb& db, const jobs::Job& job, const store::Source& source,
                    const SyncBatch& batch, ActiveJobKeys keys, SyncRun& committed) {
  store::HoldPacer pacer(db);
  size_t next = 0;
  do {
    SyncRun added;
    auto lock = pacer.hold();
    BM_TRY(auto tx, lock->begin());
    BM_TRY_STATUS(require_live_job(*lock, job.id));
    BM_TRY_STATUS(require_inq_enabled(*lock, source.id));
    const auto started = std::chrono::steady_clock::now();
    // An inq notebook's batch stays whole: one item that cannot be recorded
    // fails it, and none of it may stay.
    const bool whole = source.kind == store::SourceKind::Inq;
    for (; next < batch.items.size(); ) {
      const RemoteItem& item = batch.items[next++];
      BM_TRY(auto guard, store::Savepoint::begin(*lock, "bm_record_item"));
      const ActiveJobKeys keys_before = keys;
      auto recorded = [&]() -> Result<RecordOutcome> {
        BM_TRY(RecordOutcome out, record_remote_item(*lock, source, item, keys));
        if (out.doc_id && item.location)
          BM_TRY_STATUS(record_document_location(*lock, *out.doc_id, source.id, *item.location));
        return out;
      }();
      if (!recorded) {
        guard.rollback();
        keys = keys_before;
        // A full or failing disk fails every item after this one too: the
        // batch stops, its cursor unsaved, so the next sync lists them all
        // again rather than pass them over for good.
        if (whole || store::archive_cannot_write(recorded.error())) return fail(recorded.error());
        logger()->warn("skipping a note that could not be recorded item={} error={}",
                       item_log_text(item), recorded.error().message());
        continue;
      }
      BM_TRY_STATUS(guard.release());
      added.recorded += recorded->recorded;
      added.fetches_queued += recorded->fetch_queued;
      added.skipped += recorded->skipped;
      if (!whole && std::chrono::steady_clock::now() - started >= kRecordHold) break;
    }
    if (next == batch.items.size()) {
      std::optional<std::string_view> cursor;
      if (batch.next_cursor) cursor = *batch.next_cursor;
      BM_TRY_STATUS(save_source_cursor(*lock, source.id, cursor));
    }
    BM_TRY_STATUS(tx.commit());
    committed.recorded += added.recorded;
    committed.fetches_queued += added.fetches_queued;
    committed.skipped += added.skipped;
  } while (next < batch.items.size());
  return {};
}

// Pages of this size keep each hold of the lock short, however large the
// ledger or the folder; the pacer lets a waiting command in between them.
constexpr int kLookupPage = 512;

// Every row of a look-up read in pages after the last path of the page
// before, a page to each short hold of the lock.
template <typename PageAfter>
Result<std::vector<store::WrittenFile>> all_written_files(store::ArchiveDb& db, PageAfter page_after) {
  std::vector<store::WrittenFile> all;
  std::string after;
  store::HoldPacer pacer(db);
  while (true) {
    std::vector<store::WrittenFile> page;
    {
      auto hold = pacer.hold();
      BM_TRY(page, page_after(*hold, after, kLookupPage));
    }
    if (page.empty()) return all;
    after = page.back().path;
    const bool last = page.size() < static_cast<size_t>(kLookupPage);
    all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (last) return all;
  }
}

LocalFileLookups local_file_lookups(store::ArchiveDb& db, const std::string& source_id) {
  LocalFileLookups lookups;
  lookups.written_files = [&db]() -> Result<std::vector<store::WrittenFile>> {
    BM_TRY(auto all, all_written_files(db, store::rule_written_paths_after));
    BM_TRY(auto let_go, all_written_files(db, store::let_go_files_after));
    all.insert(all.end(), std::make_move_iterator(let_go.begin()), std::make_move_iterator(let_go.end()));
    return all;
  };
  lookups.sightings = [&db, source_id](const std::vector<std::string>& paths)
      -> Result<std::vector<std::optional<int64_t>>> {
    std::vector<std::optional<int64_t>> all;
    all.reserve(paths.size());
    store::HoldPacer pacer(db);
    for (size_t at = 0; at < paths.size(); at += kLookupPage) {
      const size_t n = std::min(paths.size() - at, static_cast<size_t>(kLookupPage));
      auto hold = pacer.hold();
      BM_TRY(auto page, store::source_sightings(*hold, source_id,
                                                std::span<const std::string>(paths).subspan(at, n)));
      all.insert(all.end(), page.begin(), page.end());
    }
    return all;
  };
  return lookups;
}

// The label of a sync waiting for items still changing, with nothing
// listed yet (or of the sync that comes back for them).
std::string still_being_written(const store::Source& source, int64_t unsettled) {
  return fmt::format("{} — {} still being written", source.display_name, unsettled);
}

std::string sync_progress_label(const store::Source& source, const SyncRun& run) {
  std::string label = run.total ? fmt::format("{} — {} of {}", source.display_name, run.recorded, *run.total)
                                : fmt::format("{} — {} so far", source.display_name, run.recorded);
  if (run.unsettled > 0)
    label = run.total.value_or(0) > 0 ? fmt::format("{}, {} still being written", label, run.unsettled)
                                      : still_being_written(source, run.unsettled);
  return label;
}

Status report_sync_progress(store::ArchiveDb& db, const jobs::Job& job, const store::Source& source,
                            const SyncRun& run) {
  const std::string label = sync_progress_label(source, run);
  auto lock = db.lock();
  BM_TRY_STATUS(require_live_job(*lock, job.id));
  return jobs::update_job_progress(*lock, job.id, run.recorded, run.total, label);
}

// A batch being recorded while the adapter reads the next one.
class BatchRecording {
 public:
  BatchRecording(store::ArchiveDb& db, const jobs::Job& job, const store::Source& source)
      : db_(db), job_(job), source_(source) {}
  // Starts recording `batch`, on a thread of its own when `beside` (the
  // caller goes on to read the next batch), else here. The keys are read
  // once the batch before is in, so they hold the jobs it queued.
  Status start(SyncBatch batch, bool beside) {
    BM_TRY(ActiveJobKeys keys, active_job_keys(db_));
    auto work = [this, batch = std::move(batch), keys = std::move(keys)]() mutable {
      Recorded out;
      out.status = record_batch(db_, job_, source_, batch, std::move(keys), out.committed);
      return out;
    };
    if (beside)
      pending_ = std::async(std::launch::async, std::move(work));
    else
      done_ = work();
    return {};
  }
  // Waits for the batch started last (if any) and adds what it recorded to
  // the run, also when it then failed; false when nothing was being
  // recorded.
  Result<bool> finish(SyncRun& run) {
    if (pending_.valid()) done_ = pending_.get();
    if (!done_) return false;
    Recorded added = std::move(*done_);
    done_.reset();
    run.recorded += added.committed.recorded;
    run.fetches_queued += added.committed.fetches_queued;
    run.skipped += added.committed.skipped;
    BM_TRY_STATUS(added.status);
    BM_TRY_STATUS(report_sync_progress(db_, job_, source_, run));
    return true;
  }

 private:
  struct Recorded {
    SyncRun committed;
    Status status;
  };
  store::ArchiveDb& db_;
  const jobs::Job& job_;
  const store::Source& source_;
  std::future<Recorded> pending_;
  std::optional<Recorded> done_;
};

// What one listing of the source (its batches from the cursor on) left to
// wait for.
struct Listing {
  int64_t items = 0;
  int64_t unsettled = 0;
  std::optional<std::chrono::steady_clock::time_point> look_again_at;
};

// Lists the source once, from the run's cursor until a batch says there is
// no more, recording each batch.
Result<Listing> list_once(SourceRegistry& registry, const jobs::Job& job, const AdapterPtr& adapter,
                          const SyncContext& ctx, SyncRun& run) {
  store::ArchiveDb& db = registry.db();
  auto watch = [&] { return detail::watch_job_row(db, job.id, ctx.cancel); };
  // A watched folder's next batch depends only on its cursor, so its files
  // are read and stored while the batch before is written to the archive.
  // Other sources may look at what the batch before recorded: one at a time.
  const bool overlap = ctx.source.kind == store::SourceKind::LocalFolder;
  // A listing after the first counts what came in before it into its total.
  const int64_t recorded_before = run.recorded;
  bool counted = false;
  run.unsettled = 0;
  Listing listing;
  BatchRecording recording(db, job, ctx.source);
  // Media stored anew for the batch being recorded and for the one in hand:
  // when their recording fails, what no note came to use is taken back.
  std::vector<ItemMedia> recording_media;
  const auto failed = [&](AppError error, std::vector<ItemMedia> in_hand) -> Result<Listing> {
    in_hand.insert(in_hand.end(), recording_media.begin(), recording_media.end());
    if (!in_hand.empty()) take_back_unrecorded_media(db, registry.media_folder(), in_hand);
    return fail(std::move(error));
  };
  while (true) {
    Result<SyncBatch> read = [&]() -> Result<SyncBatch> {
      if (ctx.cancelled()) return fail(AppError::cancelled());
      std::optional<std::string> cursor = run.cursor;
      return registry.run_watched<SyncBatch>([adapter, ctx, cursor] { return adapter->sync(ctx, cursor); },
                                             watch);
    }();
    std::vector<ItemMedia> in_hand = read ? placed_media(read->items) : std::vector<ItemMedia>{};
    // The batch before is in (or failed) before this one is recorded; what
    // it recorded counts even when this read failed.
    if (auto before = recording.finish(run); !before) return failed(before.error(), std::move(in_hand));
    recording_media.clear();
    if (!read) return fail(read.error());
    SyncBatch& batch = *read;
    if (!counted && batch.total) {
      run.total = recorded_before + *batch.total;
      counted = true;
    }
    run.cursor = batch.next_cursor;
    listing.items += static_cast<int64_t>(batch.items.size());
    listing.unsettled += batch.unsettled;
    if (batch.unsettled > 0) {
      const auto at = std::chrono::steady_clock::now() + batch.look_again_in.value_or(kWatchInterval * 10);
      listing.look_again_at = std::max(listing.look_again_at.value_or(at), at);
    }
    const bool more = batch.more && !batch.stopped_short;
    std::optional<AppError> stopped = std::move(batch.stopped_short);
    if (auto started = recording.start(std::move(batch), overlap && more); !started)
      return failed(started.error(), std::move(in_hand));
    recording_media = std::move(in_hand);
    if (!overlap || !more) {
      if (auto done = recording.finish(run); !done) return failed(done.error(), {});
      recording_media.clear();
    }
    // What the source could keep is in, with its cursor; the sync fails for
    // the rest, which the next sync lists again.
    if (stopped) return fail(std::move(*stopped));
    if (!more) return listing;
  }
}

// Waits until `until`, looking at the job's row as a watched call does.
// False when a sync or fetch of more than a follow-up's priority waits for
// the worker: the wait gives way to it.
Result<bool> wait_to_list_again(store::ArchiveDb& db, const jobs::Job& job, const CancelFlagPtr& flag,
                                std::chrono::steady_clock::time_point until) {
  static constexpr std::array<jobs::JobKind, 2> kIngestKinds{jobs::JobKind::Sync, jobs::JobKind::Fetch};
  while (true) {
    BM_TRY_STATUS(detail::watch_job_row(db, job.id, flag));
    {
      auto lock = db.read();
      BM_TRY(bool other_work, jobs::has_queued_job(*lock, kIngestKinds, kSettleFollowUpPriority));
      if (other_work) return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kWatchInterval, until - now));
  }
}

// Lists the source, and again each time items it passed over as still
// changing (files being written) should have settled, until none is left:
// they come in without anybody asking. A source whose items keep changing
// is listed less and less often, and the wait gives way to other work.
Status sync_batches(SourceRegistry& registry, const jobs::Job& job, const AdapterPtr& adapter,
                    const SyncContext& ctx, SyncRun& run) {
  int64_t idle_listings = 0;  // listings after the first that brought nothing
  for (bool first = true;; first = false) {
    BM_TRY(Listing listing, list_once(registry, job, adapter, ctx, run));
    run.unsettled = listing.unsettled;
    if (listing.unsettled == 0 || !listing.look_again_at) return {};
    BM_TRY_STATUS(report_sync_progress(registry.db(), job, ctx.source, run));
    idle_listings = first || listing.items > 0 ? 0 : idle_listings + 1;
    using Duration = std::chrono::steady_clock::duration;
    const auto now = std::chrono::steady_clock::now();
    const Duration settles = std::max<Duration>(*listing.look_again_at - now, Duration::zero());
    Duration wait = settles;
    for (int64_t i = 0; i < idle_listings && wait < kSettleWaitCap; ++i) wait *= 2;
    wait = std::max<Duration>(std::min<Duration>(wait, kSettleWaitCap), settles);
    BM_TRY(bool waited, wait_to_list_again(registry.db(), job, ctx.cancel, now + wait));
    if (!waited) {
      run.gave_way = true;
      return {};
    }
  }
}

Status finish_sync(store::ArchiveDb& db, const jobs::Job& job, const store::Source& source, const SyncRun& run) {
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY_STATUS(require_live_job(*lock, job.id));
  BM_TRY_STATUS(require_inq_enabled(*lock, source.id));
  BM_TRY_STATUS(set_source_sync_status(*lock, source.id, store::SyncStatus::Ok, std::nullopt));
  if (run.gave_way) {
    // Items are still changing: a sync of the source comes back for them
    // after the work it gave way to, unless one is queued already.
    static constexpr std::array<jobs::JobKind, 1> kSync{jobs::JobKind::Sync};
    BM_TRY(bool queued, jobs::has_queued_job(*lock, kSync, std::numeric_limits<int64_t>::min(), source.id));
    if (!queued) {
      jobs::NewJob again = jobs::new_sync_job(source.id, source.display_name);
      again.priority = kSettleFollowUpPriority;
      again.label = still_being_written(source, run.unsettled);
      BM_TRY(auto id, jobs::enqueue_job(*lock, again));
      (void)id;
    }
  }
  BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt));
  return tx.commit();
}

// A watched folder's failed sync says why and what becomes of its files:
// none is passed over for good, so what did not come in comes at the next.
std::string folder_failure_text(const AppError& error, const store::Source& source, const SyncRun& run) {
  // Nothing to bring (a folder with nothing new): the reason alone.
  if (run.recorded < 1 && (!run.total || *run.total < 1)) return jobs::job_failure_text(error);
  const std::string why = jobs::job_failure_clause(error);
  if (run.total && run.recorded >= *run.total)
    return fmt::format("{}: {} files came in, then the sync stopped: {}.", source.display_name, run.recorded, why);
  if (run.recorded < 1) {
    return fmt::format("{}: none of its {} files came in: {}. They come in at the next sync.", source.display_name,
                       *run.total, why);
  }
  if (!run.total)
    return fmt::format("{}: {} files came in before the sync stopped: {}. The rest come in at the next sync.",
                       source.display_name, run.recorded, why);
  return fmt::format("{}: {} of {} files came in before the sync stopped: {}. The rest come in at the next sync.",
                     source.display_name, run.recorded, *run.total, why);
}

std::string failure_text(const AppError& error, const store::Source& source, const SyncRun& run) {
  if (source.kind == store::SourceKind::LocalFolder) return folder_failure_text(error, source, run);
  if (run.recorded < 1) return jobs::job_failure_text(error);
  std::string middle = !run.total || run.recorded >= *run.total
                           ? fmt::format("{} {} came across", run.recorded, "notes")
                           : fmt::format("{} of {} {} came across; the rest are still on the device",
                                         run.recorded, *run.total, "notes");
  // Not the source's fault: the archive could not keep what it sent.
  if (store::archive_disk_full(error))
    return fmt::format("The {} sync stopped partway through: {}. {}.", source.display_name,
                       jobs::job_failure_clause(error), middle);
  return fmt::format("The {} stopped responding partway through. {}. Try again when you are ready.",
                     source.display_name, middle);
}

Status run_sync(SourceRegistry& registry, const jobs::Job& job) {
  store::ArchiveDb& db = registry.db();
  store::Source source;
  {
    auto lock = db.lock();
    BM_TRY(source, store::get_source(*lock, *job.source_id));
  }
  BM_TRY(AdapterPtr adapter, adapter_for(registry, source.kind));
  BM_TRY_STATUS(stamp_attempt(db, source.id));
  BM_TRY_STATUS(adapter->check(source));

  CancelFlagPtr flag = registry.job_cancel_flag(job.id);
  SyncContext ctx{source, registry.media_folder(), flag, progress_reporter(registry, job.id, flag),
                  local_file_lookups(db, source.id)};
  {
    auto lock = db.lock();
    BM_TRY_STATUS(set_source_sync_status(*lock, source.id, store::SyncStatus::Running, std::nullopt));
  }

  SyncRun run;
  run.cursor = source.cursor;
  Status outcome = sync_batches(registry, job, adapter, ctx, run);
  if (outcome) outcome = finish_sync(db, job, source, run);
  registry.release_cancel_flag(job.id);
  if (outcome) return {};

  const AppError& error = outcome.error();
  bool cancelled = error.is(ErrorKind::Cancelled);
  // Stopped by the program: the source stays "running" for the next launch
  // to settle, with its last error as it was.
  if (cancelled && registry.stopping()) return fail(AppError::cancelled());
  std::string text = failure_text(error, source, run);
  Status marked = [&]() -> Status {
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY_STATUS(set_source_sync_status(*lock, source.id, store::SyncStatus::Failed, text));
    // The failed job counts what its text says came in, not the last file a
    // batch was reading (counted from that batch's own start).
    if (!cancelled)
      BM_TRY_STATUS(jobs::update_job_progress(*lock, job.id, run.recorded, run.total, sync_progress_label(source, run)));
    // A sync stopped because its source was switched off leaves no failure.
    if (cancelled) BM_TRY_STATUS(store::clear_disabled_source_failures(*lock, source.id));
    return tx.commit();
  }();
  if (!marked) return marked;
  if (cancelled) return fail(AppError::cancelled());
  if (text == error.message()) return fail(error);
  return fail(AppError::msg(text));
}

// After a cancelled job: the inq snapshots nobody needs, and a document left
// "fetching" goes back to "pending".
Status clean_up_after_cancel(SourceRegistry& registry, const jobs::Job& job) {
  auto pruned = prune_inq_pending_files(registry.media_folder(), registry.db());
  if (!pruned) return fail(pruned.error());
  if (!job.doc_id) return {};
  auto lock = registry.db().lock();
  auto doc = store::get_document(*lock, *job.doc_id);
  if (!doc) return doc.error().is(ErrorKind::NotFound) ? Status{} : Status(fail(doc.error()));
  if (doc->status != store::DocumentStatus::Fetching) return {};
  return jobs::set_document_status(*lock, *job.doc_id, store::DocumentStatus::Pending, std::nullopt);
}

Status run_body(SourceRegistry& registry, const jobs::Job& job) {
  try {
    switch (job.kind) {
      case jobs::JobKind::Sync:
        if (!job.source_id) return fail(AppError::msg("a sync job with no source"));
        return run_sync(registry, job);
      case jobs::JobKind::Fetch:
        if (!job.doc_id) return fail(AppError::msg("a fetch job with no document"));
        return detail::run_fetch(registry, job);
      default:
        return fail(AppError::msg(fmt::format("{} is not an ingest job", jobs::job_kind_to_sql(job.kind))));
    }
  } catch (...) {
    return fail(error_from_thrown(std::current_exception(), "the ingest job stopped unexpectedly: "));
  }
}

}  // namespace

Status save_source_cursor(store::Connection& conn, std::string_view source_id,
                          std::optional<std::string_view> cursor) {
  BM_TRY(auto st, conn.cached("UPDATE sources SET cursor = ?2 WHERE id = ?1"));
  st.bind_all(source_id, cursor);
  return st.run();
}

Status set_source_sync_status(store::Connection& conn, std::string_view source_id,
                              store::SyncStatus status, std::optional<std::string_view> error) {
  BM_TRY(auto st, conn.cached(
                      "UPDATE sources SET sync_status = ?2, last_error = ?3,\n"
                      "            last_sync_at = CASE WHEN ?2 = 'ok' THEN ?4 ELSE last_sync_at END\n"
                      "         WHERE id = ?1"));
  st.bind_all(source_id, store::to_text(status), error, unix_millis_now());
  return st.run();
}

Result<std::string> enqueue_source_sync(SourceRegistry& registry, std::string_view source_id) {
  store::Source source;
  {
    auto lock = registry.db().lock();
    BM_TRY(source, store::get_source_uncounted(*lock, source_id));
  }
  auto adapter = adapter_for(registry, source.kind);
  if (!adapter) {
    if (never_synced(source.kind))
      return fail(AppError::msg("These notes are made in Brindlemoor, so there is nothing to sync."));
    // A source whose adapter this build does not have yet: say so plainly
    // rather than claim its notes were made here.
    return fail(adapter.error());
  }
  if (!source.enabled)
    return fail(AppError::msg("This source is switched off. Turn it on in Settings → Sources to sync it."));
  auto lock = registry.db().lock();
  return jobs::enqueue_job(*lock, jobs::new_sync_job(source.id, source.display_name));
}

Result<std::optional<jobs::Job>> run_ingest_job(SourceRegistry& registry, const jobs::WorkerEnv* worker) {
  static constexpr std::array<jobs::JobKind, 2> kKinds{jobs::JobKind::Sync, jobs::JobKind::Fetch};
  std::optional<jobs::Job> claimed;
  {
    auto lock = registry.db().lock();
    BM_TRY(claimed, jobs::claim_next_job(*lock, kKinds));
  }
  if (!claimed) return std::optional<jobs::Job>();
  const jobs::Job& job = *claimed;

  Status body = run_body(registry, job);
  if (!body && body.error().is(ErrorKind::Cancelled) && registry.stopping()) {
    // Ended by the program's stop, not by the user: the row stays running,
    // and the next launch queues it again (and puts a note left fetching
    // back to pending), so an import cut short by a quit goes on.
    registry.release_cancel_flag(job.id);
    logger()->info("ingest job interrupted by shutdown job={}", job.id);
    return claimed;
  }
  jobs::JobState end = jobs::JobState::Done;
  std::optional<std::string> error;
  if (!body) {
    end = body.error().is(ErrorKind::Cancelled) ? jobs::JobState::Cancelled : jobs::JobState::Failed;
    if (end == jobs::JobState::Failed) error = jobs::job_failure_text(jobs::job_memory_error(job, body.error()));
  }
  if (end == jobs::JobState::Cancelled) {
    // The row is closed all the same: a clean-up that failed must not leave
    // the job running for ever.
    if (auto cleaned = clean_up_after_cancel(registry, job); !cleaned)
      logger()->error("clean-up after a cancelled ingest job failed job={} error={}", job.id,
                      cleaned.error().message());
  }
  auto close = [&]() -> Status {
    auto lock = registry.db().lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY(auto state, jobs::read_job_state(*lock, job.id));
    // A row the user cancelled, or one the body closed in its own last
    // transaction, stays as it is.
    if (!state || !jobs::is_live(*state)) return {};
    std::optional<std::string_view> text;
    if (error) text = *error;
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, end, text));
    // A failed sync that could not even mark its source (the same full disk)
    // marks it now, so the source is not shown syncing either.
    if (job.kind == jobs::JobKind::Sync && end == jobs::JobState::Failed && job.source_id) {
      auto source = store::get_source_uncounted(*lock, *job.source_id);
      if (!source && !source.error().is(ErrorKind::NotFound)) return fail(source.error());
      if (source && source->sync_status == store::SyncStatus::Running)
        BM_TRY_STATUS(set_source_sync_status(*lock, source->id, store::SyncStatus::Failed, text));
    }
    return tx.commit();
  };
  jobs::WorkerStop never;
  std::shared_ptr<jobs::Sleeper> sleeper = worker ? worker->sleeper : jobs::system_sleeper();
  jobs::WorkerStop& stop = worker ? *worker->stop : never;
  Status closed = jobs::close_job_until_written(job.id, close, [&](std::chrono::milliseconds d) {
    if (!stop.is_set() && !registry.stopping()) sleeper->sleep(d, stop);
    return stop.is_set() || registry.stopping();
  });
  registry.release_cancel_flag(job.id);
  if (!closed)
    logger()->error("could not close an ingest job job={} error={}", job.id, closed.error().message());
  return claimed;
}

void take_back_unrecorded_media(store::ArchiveDb& db, const std::filesystem::path& media_folder,
                                std::span<const ItemMedia> placed) {
  if (placed.empty()) return;
  std::set<std::string, std::less<>> in_use;
  {
    auto lock = db.read();
    for (const ItemMedia& media : placed) {
      auto st = lock->cached("SELECT EXISTS (SELECT 1 FROM documents WHERE media_sha = ?1)");
      // A hash that cannot be looked up counts as in use.
      if (!st) return;
      st->bind(1, media.sha);
      auto row = st->step();
      if (!row || !*row || st->col_i64(0) != 0) in_use.insert(media.sha);
    }
  }
  take_back_unused_media(media_folder, placed, [&](std::string_view sha) { return in_use.contains(sha); });
}

std::vector<store::SourceKind> IngestSources::synced_kinds() const {
  return ingest::synced_kinds(*registry_);
}

Result<std::string> IngestSources::enqueue_source_sync(std::string_view source_id) {
  return ingest::enqueue_source_sync(*registry_, source_id);
}

namespace detail {

Status watch_job_row(store::ArchiveDb& db, std::string_view job_id, const CancelFlagPtr& flag) {
  Result<std::optional<jobs::JobState>> state = std::nullopt;
  {
    auto lock = db.lock();
    state = jobs::read_job_state(*lock, job_id);
  }
  // Whatever stops the watch drops the adapter's call, so the adapter is
  // told to stop too.
  if (!state) {
    flag->store(true);
    return fail(state.error());
  }
  if (!*state || !jobs::is_live(**state)) {
    flag->store(true);
    return fail(AppError::cancelled());
  }
  if (flag->load()) return fail(AppError::cancelled());
  return {};
}

Status require_inq_enabled(store::Connection& conn, std::string_view source_id) {
  // Uncounted: a sync asks at every batch, and counting a large folder's
  // notes each time would slow its import with every note it brought in.
  BM_TRY(store::Source now, store::get_source_uncounted(conn, source_id));
  if (now.kind == store::SourceKind::Inq && !now.enabled) return fail(AppError::cancelled());
  return {};
}

}  // namespace detail

}  // namespace bm::ingest
