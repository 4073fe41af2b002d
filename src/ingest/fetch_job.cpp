// The fetch branch of run_ingest_job: one document's media through its
// source's adapter, then by case: an inq notebook that did not change, one
// that changed (staged as a refresh snapshot for its conversion to install),
// or every other note (media stored, follow-up job queued).
#include <fmt/format.h>

#include "ingest/ingest_job.h"
#include "ingest/inq_snapshot.h"
#include "ingest/record_item.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "search/index_writer.h"
#include "store/documents.h"
#include "store/pages.h"
#include "store/segments.h"

namespace bm::ingest {

namespace {

using detail::require_inq_enabled;
using jobs::require_live_job;

constexpr const char* kStillConverting =
    "This notebook is still converting; sync it again when conversion finishes";
constexpr const char* kStartedConverting =
    "This notebook started converting; sync it again when conversion finishes";

Status refuse_live_conversion(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(auto live, jobs::list_active_jobs(conn));
  for (const auto& j : live)
    if (j.kind == jobs::JobKind::InkConvert && j.doc_id == doc_id)
      return fail(AppError::msg(kStartedConverting));
  return {};
}

Status append_all(store::Connection& conn, std::string_view doc_id,
                  const std::vector<store::ProcessedBy>& entries) {
  for (const auto& e : entries) BM_TRY_STATUS(store::append_processed_by(conn, doc_id, e));
  return {};
}

RemoteItem describe(const store::Document& doc, const std::optional<int64_t>& fetched_duration) {
  RemoteItem item;
  item.modality = doc.modality;
  item.title = doc.title;
  item.duration_ms = fetched_duration ? fetched_duration : doc.duration_ms;
  item.page_count = doc.page_count;
  item.captured_at = doc.captured_at;
  return item;
}

// A document whose media is already here needs no download. A note being
// read or already read is left as it is; any other is queued with its
// follow-up job, so it never waits in "queued" with nothing to run it.
Status requeue_existing_media(store::ArchiveDb& db, const store::Document& doc) {
  if (doc.status == store::DocumentStatus::Processing || doc.status == store::DocumentStatus::Ready)
    return {};
  BM_TRY(ActiveJobKeys keys, active_job_keys(db));
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY_STATUS(jobs::set_document_status(*lock, doc.id, store::DocumentStatus::Queued, std::nullopt));
  BM_TRY_STATUS(queue_follow_up_job(*lock, doc.source_id, doc.id, describe(doc, std::nullopt), keys));
  return tx.commit();
}

Status store_unchanged_notebook(store::ArchiveDb& db, const jobs::Job& job, const store::Document& doc,
                                const FetchedMedia& fetched) {
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY_STATUS(require_live_job(*lock, job.id));
  BM_TRY_STATUS(require_inq_enabled(*lock, doc.source_id));
  BM_TRY_STATUS(jobs::set_document_status(*lock, doc.id, store::DocumentStatus::Ready, std::nullopt));
  BM_TRY_STATUS(append_all(*lock, doc.id, fetched.processed_by));
  BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt));
  return tx.commit();
}

// Under inq_files_lock(), so the snapshot is never pruned between being
// written and being named by its queued job.
Status stage_changed_notebook(SourceRegistry& registry, const jobs::Job& job,
                              const store::Document& doc, const FetchedMedia& fetched) {
  std::lock_guard files(inq_files_lock());
  BM_TRY(PendingSnapshot snapshot, write_pending_snapshot(registry.media_folder(), doc.media_sha, fetched));
  auto lock = registry.db().lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY_STATUS(require_live_job(*lock, job.id));
  BM_TRY_STATUS(require_inq_enabled(*lock, doc.source_id));
  BM_TRY_STATUS(refuse_live_conversion(*lock, doc.id));
  BM_TRY_STATUS(jobs::set_document_status(*lock, doc.id, store::DocumentStatus::Ready, std::nullopt));
  BM_TRY_STATUS(append_all(*lock, doc.id, fetched.processed_by));
  jobs::NewJob refresh;
  refresh.kind = jobs::JobKind::InkConvert;
  refresh.doc_id = doc.id;
  refresh.source_id = doc.source_id;
  refresh.label = fmt::format("Updating handwriting for “{}”", doc.title);
  refresh.unit = "pages";
  refresh.priority = 0;
  refresh.payload = refresh_payload(snapshot);
  BM_TRY(auto id, jobs::enqueue_job(*lock, refresh));
  (void)id;
  BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt));
  return tx.commit();
}

Status store_fetched_media(store::ArchiveDb& db, const jobs::Job& job, const store::Document& doc,
                           bool inq, const FetchedMedia& fetched) {
  RemoteItem described = describe(doc, fetched.duration_ms);
  BM_TRY(ActiveJobKeys keys, active_job_keys(db));
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY_STATUS(require_live_job(*lock, job.id));
  BM_TRY_STATUS(require_inq_enabled(*lock, doc.source_id));
  if (inq) {
    BM_TRY_STATUS(refuse_live_conversion(*lock, doc.id));
    // A notebook fetched anew is converted from scratch.
    BM_TRY_STATUS(search::delete_document_index(*lock, doc.id));
    BM_TRY(auto lines, store::segments::replace_all(*lock, doc.id, {}));
    (void)lines;
    BM_TRY(auto pages, store::write_document_pages(*lock, doc.id, {}));
    (void)pages;
  }
  BM_TRY_STATUS(store::set_document_media(*lock, doc.id, fetched.sha, fetched.ext, fetched.byte_size,
                                          fetched.duration_ms));
  BM_TRY_STATUS(append_all(*lock, doc.id, fetched.processed_by));
  // What the source lacks is said on the note from here on.
  std::optional<std::string_view> shortfall;
  if (fetched.shortfall) shortfall = *fetched.shortfall;
  BM_TRY_STATUS(jobs::set_document_status(*lock, doc.id, store::DocumentStatus::Queued, shortfall));
  BM_TRY_STATUS(queue_follow_up_job(*lock, doc.source_id, doc.id, described, keys));
  BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt));
  return tx.commit();
}

// A fetch that did not bring the note puts the source's place back before
// it (where the adapter can say where that is), so that the next sync lists
// it again and it is fetched whole then: the sync that listed it has moved
// past it. The cursor is read afresh, as another sync may have moved it.
Status list_again_at_next_sync(store::Connection& conn, const SourceAdapter& adapter, const store::Document& doc) {
  BM_TRY(store::Source now, store::get_source_uncounted(conn, doc.source_id));
  std::optional<std::string> before = adapter.cursor_to_list_again(now.cursor, doc);
  if (!before) return {};
  return save_source_cursor(conn, doc.source_id, std::string_view(*before));
}

}  // namespace

namespace detail {

Status run_fetch(SourceRegistry& registry, const jobs::Job& job) {
  store::ArchiveDb& db = registry.db();
  store::Document doc;
  store::Source source;
  {
    auto lock = db.lock();
    BM_TRY(doc, store::get_document(*lock, *job.doc_id));
  }
  {
    auto lock = db.lock();
    BM_TRY(source, store::get_source(*lock, doc.source_id));
  }
  BM_TRY(AdapterPtr adapter, adapter_for(registry, source.kind));
  BM_TRY_STATUS(adapter->check(source));

  bool inq = source.kind == store::SourceKind::Inq;
  if (doc.media_sha && !inq) return requeue_existing_media(db, doc);

  if (inq) {
    BM_TRY(ActiveJobKeys keys, active_job_keys(db));
    if (keys.contains(job_key(jobs::JobKind::InkConvert, doc.id)))
      return fail(AppError::msg(kStillConverting));
  }
  CancelFlagPtr flag = registry.job_cancel_flag(job.id);
  SyncContext ctx{source, registry.media_folder(), flag, progress_reporter(registry, job.id, flag)};
  FetchRequest request{doc.id, doc.external_id.value_or(""), doc.title, doc.modality};
  // A refreshed inq notebook stays "ready" and readable while its new version
  // comes in.
  bool kept_ready = inq && doc.status == store::DocumentStatus::Ready;
  {
    auto lock = db.lock();
    BM_TRY_STATUS(require_live_job(*lock, job.id));
    if (!kept_ready)
      BM_TRY_STATUS(jobs::set_document_status(*lock, doc.id, store::DocumentStatus::Fetching, std::nullopt));
  }
  auto watch = [&] { return watch_job_row(db, job.id, flag); };
  auto fetched = registry.run_watched<FetchedMedia>(
      [adapter, ctx, request] { return adapter->fetch(ctx, request); }, watch);
  registry.release_cancel_flag(job.id);

  if (!fetched) {
    const AppError& error = fetched.error();
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY_STATUS(list_again_at_next_sync(*lock, *adapter, doc));
    if (error.is(ErrorKind::Cancelled)) {
      BM_TRY_STATUS(jobs::set_document_status(
          *lock, doc.id, kept_ready ? store::DocumentStatus::Ready : store::DocumentStatus::Pending,
          std::nullopt));
      BM_TRY_STATUS(tx.commit());
      return fail(error);
    }
    if (kept_ready) {
      BM_TRY_STATUS(jobs::set_document_status(*lock, doc.id, store::DocumentStatus::Ready, std::nullopt));
    } else {
      std::string text = fmt::format("“{}” did not come across: {}", doc.title, error.message());
      BM_TRY_STATUS(jobs::set_document_status(*lock, doc.id, store::DocumentStatus::Failed, text));
    }
    BM_TRY_STATUS(tx.commit());
    return fail(error);
  }

  if (kept_ready && doc.media_sha) {
    bool unchanged = fetched->sha == *doc.media_sha && fetched->ext == doc.media_ext.value_or("");
    if (unchanged) {
      BM_TRY_STATUS(store_unchanged_notebook(db, job, doc, *fetched));
    } else {
      BM_TRY_STATUS(stage_changed_notebook(registry, job, doc, *fetched));
      (void)prune_inq_pending_files(registry.media_folder(), db);
    }
    forget_inq_resume(registry.media_folder(), doc.source_id, doc.external_id.value_or(""));
    return {};
  }
  BM_TRY_STATUS(store_fetched_media(db, job, doc, inq, *fetched));
  if (inq) forget_inq_resume(registry.media_folder(), doc.source_id, doc.external_id.value_or(""));
  return {};
}

}  // namespace detail

}  // namespace bm::ingest
