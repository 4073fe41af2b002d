// record_remote_item in its order: exclusion, folder duplicates, upsert, then
// by what the item carries; and the follow-up and location writers it uses.
#include "ingest/record_item.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "store/documents.h"
#include "store/segments.h"
#include "store/titles.h"

namespace bm::ingest {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

bool pick_mode(const store::Source& source) {
  auto it = source.config.find("pick_what_to_sync");
  return source.config.is_object() && it != source.config.end() && it->is_boolean() &&
         it->get<bool>();
}

Result<int64_t> count_exclusions(store::Connection& conn, const store::Source& source,
                                 std::string_view external_id) {
  // An exclusion made under any folder source counts for every folder source:
  // the same file may be watched through several of them. Sources first, as
  // in oldest_folder_document.
  if (source.kind == store::SourceKind::LocalFolder) {
    BM_TRY(auto st, conn.cached(
                        "SELECT count(*) FROM sources s CROSS JOIN excluded_items e\n"
                        "            ON e.source_id = s.id AND e.external_id = ?2\n"
                        "          WHERE s.kind = ?1"));
    st.bind_all(store::to_text(store::SourceKind::LocalFolder), external_id);
    BM_TRY(bool row, st.step());
    return row ? st.col_i64(0) : 0;
  }
  BM_TRY(auto st, conn.cached(
                      "SELECT count(*) FROM excluded_items WHERE source_id = ?1 AND external_id = ?2"));
  st.bind_all(source.id, external_id);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

struct FolderOwner {
  std::string doc_id;
  std::string source_id;
};

Result<std::optional<FolderOwner>> oldest_folder_document(store::Connection& conn,
                                                          std::string_view external_id) {
  // Sources first (CROSS JOIN keeps that order): each folder source is one
  // look-up in the (source, external id) index. The other way round the
  // planner scans every document for each file recorded, and a folder's
  // import slows as the archive grows.
  BM_TRY(auto st, conn.cached(
                      "SELECT d.id, d.source_id\n"
                      "               FROM sources s CROSS JOIN documents d\n"
                      "                 ON d.source_id = s.id AND d.external_id = ?2\n"
                      "              WHERE s.kind = ?1\n"
                      "              ORDER BY d.created_at, d.id\n"
                      "              LIMIT 1"));
  st.bind_all(store::to_text(store::SourceKind::LocalFolder), external_id);
  BM_TRY(bool row, st.step());
  if (!row) return std::optional<FolderOwner>();
  return std::optional<FolderOwner>(FolderOwner{st.col_text(0), st.col_text(1)});
}

Status queue_fetch(store::Connection& conn, const store::Source& source, std::string_view doc_id,
                   std::string_view title, ActiveJobKeys& keys) {
  bool inq = source.kind == store::SourceKind::Inq;
  BM_TRY(auto id, jobs::enqueue_job(conn, jobs::new_fetch_job(doc_id, source.id, title, inq)));
  (void)id;
  keys.insert(job_key(jobs::JobKind::Fetch, doc_id));
  return {};
}

// Step 4's look at the whole jobs table (not the keys gathered before the
// transaction): a fetch or conversion of this notebook under way.
Result<bool> notebook_work_live(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(auto live, jobs::list_active_jobs(conn));
  for (const auto& j : live)
    if (j.doc_id == doc_id && (j.kind == jobs::JobKind::Fetch || j.kind == jobs::JobKind::InkConvert))
      return true;
  return false;
}

}  // namespace

std::string job_key(jobs::JobKind kind, std::string_view doc_id) {
  return fmt::format("{}|{}", jobs::job_kind_to_sql(kind), doc_id);
}

Result<ActiveJobKeys> active_job_keys(store::Connection& conn) {
  BM_TRY(auto live, jobs::list_active_jobs(conn));
  ActiveJobKeys keys;
  for (const auto& j : live)
    if (j.doc_id) keys.insert(job_key(j.kind, *j.doc_id));
  return keys;
}

Result<ActiveJobKeys> active_job_keys(store::ArchiveDb& db) {
  auto lock = db.lock();
  return active_job_keys(*lock);
}

Status queue_follow_up_job(store::Connection& conn, std::string_view source_id,
                           std::string_view doc_id, const RemoteItem& item,
                           ActiveJobKeys& keys) {
  jobs::NewJob job;
  job.doc_id = std::string(doc_id);
  job.source_id = std::string(source_id);
  job.priority = 0;
  switch (item.modality) {
    case store::Modality::Audio:
      job.kind = jobs::JobKind::Transcribe;
      job.label = fmt::format("Transcribing “{}”", item.title);
      job.unit = "seconds of audio";
      if (item.duration_ms) job.total = *item.duration_ms / 1000;
      break;
    case store::Modality::Ink:
      job.kind = jobs::JobKind::InkConvert;
      job.label = fmt::format("Converting “{}”", item.title);
      job.unit = "pages";
      job.total = item.page_count;
      break;
    case store::Modality::Text:
      return {};
  }
  std::string key = job_key(job.kind, doc_id);
  if (keys.contains(key)) return {};
  BM_TRY(auto id, jobs::enqueue_job(conn, job));
  (void)id;
  keys.insert(std::move(key));
  return {};
}

Status record_document_location(store::Connection& conn, std::string_view doc_id,
                                 std::string_view source_id, std::string_view path) {
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO document_locations(path, doc_id, source_id, seen_at)\n"
                      "         VALUES(?3, ?1, ?2, ?4)\n"
                      "         ON CONFLICT(path) DO UPDATE SET doc_id = ?1, source_id = ?2, seen_at = ?4"));
  st.bind_all(doc_id, source_id, path, unix_millis_now());
  return st.run();
}

Status move_document_to_source(store::Connection& conn, std::string_view doc_id,
                               std::string_view source_id) {
  BM_TRY(auto st, conn.cached("UPDATE documents SET source_id = ?2, updated_at = ?3 WHERE id = ?1"));
  st.bind_all(doc_id, source_id, unix_millis_now());
  return st.run();
}

namespace {

Result<RecordOutcome> record_clean_item(store::Connection& conn, const store::Source& source,
                                        const RemoteItem& item, ActiveJobKeys& keys) {
  // 1. What the user excluded stays out.
  BM_TRY(int64_t excluded, count_exclusions(conn, source, item.external_id));
  if (excluded > 0) {
    logger()->info("skipping a note the user excluded source={} external_id={}", source.id,
                   item.external_id);
    return RecordOutcome{std::nullopt, 0, 0, 1};
  }

  // 2. One file under several watched folders is one document, owned by the
  // folder source that recorded it first.
  if (source.kind == store::SourceKind::LocalFolder) {
    BM_TRY(auto owner, oldest_folder_document(conn, item.external_id));
    if (owner && owner->source_id != source.id) {
      if (owner->source_id == store::to_text(store::SourceKind::LocalFolder)) {
        BM_TRY_STATUS(move_document_to_source(conn, owner->doc_id, source.id));
        logger()->info("a walk proved which folder this note is in doc={} from={} to={}",
                       owner->doc_id, owner->source_id, source.id);
      }
      return RecordOutcome{owner->doc_id, 0, 0, 0};
    }
  }

  // 3. The row: new ones start pending; existing ones keep id, title, status.
  store::NewDocument row;
  row.id = fmt::format("{}:{}", source.id, item.external_id);
  row.source_id = source.id;
  row.external_id = item.external_id;
  row.title = item.title;
  row.modality = item.modality;
  row.captured_at = item.captured_at;
  // A local file's time comes from its copy, not from a listing.
  row.earliest_capture = source.kind == store::SourceKind::LocalFolder;
  row.duration_ms = item.duration_ms;
  row.page_count = item.page_count;
  BM_TRY(std::string doc_id, store::documents::upsert(conn, row));

  // 4. An inq notebook listed without media: a notebook fetched before is
  // refreshed; in pick mode a new one waits to be picked.
  if (source.kind == store::SourceKind::Inq && !item.media) {
    BM_TRY(store::Document doc, store::get_document(conn, doc_id));
    bool fetch = pick_mode(source) ? doc.media_sha.has_value() : true;
    if (fetch && !doc.deleted_at) {
      BM_TRY(bool busy, notebook_work_live(conn, doc_id));
      fetch = !busy;
    } else {
      fetch = false;
    }
    if (fetch) BM_TRY_STATUS(queue_fetch(conn, source, doc_id, item.title, keys));
    return RecordOutcome{doc_id, 1, fetch ? 1 : 0, 0};
  }

  // 5. A note already processed with its media is complete.
  auto doc = store::get_document(conn, doc_id);
  if (doc && doc->media_sha &&
      (doc->status == store::DocumentStatus::Processing || doc->status == store::DocumentStatus::Ready))
    return RecordOutcome{doc_id, 0, 0, 0};

  // 6. The adapter stored the file while listing.
  if (item.media) {
    const ItemMedia& m = *item.media;
    BM_TRY_STATUS(store::set_document_media(conn, doc_id, m.sha, m.ext, m.byte_size, m.duration_ms));
    for (const auto& entry : m.processed_by)
      BM_TRY_STATUS(store::append_processed_by(conn, doc_id, entry));
    if (item.lines) {
      std::vector<store::NewSegment> lines;
      lines.reserve(item.lines->size());
      for (const auto& text : *item.lines)
        lines.push_back(store::NewSegment{.text = text, .origin = store::SegmentOrigin::DocumentText});
      // The transcript revision moves with the lines, which is what tells the
      // index sweep to read the note again.
      BM_TRY(auto written, store::segments::replace_all(conn, doc_id, lines));
      (void)written;
      BM_TRY_STATUS(jobs::set_document_status(conn, doc_id, store::DocumentStatus::Ready, std::nullopt));
    } else {
      BM_TRY_STATUS(jobs::set_document_status(conn, doc_id, store::DocumentStatus::Queued, std::nullopt));
    }
    RemoteItem described = item;
    if (!described.duration_ms) described.duration_ms = m.duration_ms;
    BM_TRY_STATUS(queue_follow_up_job(conn, source.id, doc_id, described, keys));
    return RecordOutcome{doc_id, 1, 0, 0};
  }

  // 7. No media with the item.
  if (!doc) return fail(doc.error());
  if (!doc->media_sha) {
    if (pick_mode(source)) {
      logger()->info("listed but not fetched — this device only syncs what is picked doc={}", doc_id);
      return RecordOutcome{doc_id, 1, 0, 0};
    }
    if (keys.contains(job_key(jobs::JobKind::Fetch, doc_id))) return RecordOutcome{doc_id, 1, 0, 0};
    BM_TRY_STATUS(queue_fetch(conn, source, doc_id, item.title, keys));
    return RecordOutcome{doc_id, 1, 1, 0};
  }
  if (doc->status == store::DocumentStatus::Pending) {
    BM_TRY_STATUS(jobs::set_document_status(conn, doc_id, store::DocumentStatus::Queued, std::nullopt));
    BM_TRY_STATUS(queue_follow_up_job(conn, source.id, doc_id, item, keys));
  }
  return RecordOutcome{doc_id, 1, 0, 0};
}

}  // namespace

Result<RecordOutcome> record_remote_item(store::Connection& conn, const store::Source& source,
                                         const RemoteItem& item, ActiveJobKeys& keys) {
  // A title the source sends with control or bidirectional characters would
  // reach headings, file names and job labels: it comes in cleaned.
  std::string title = store::clean_title(item.title);
  if (title == item.title) return record_clean_item(conn, source, item, keys);
  RemoteItem cleaned = item;
  cleaned.title = std::move(title);
  return record_clean_item(conn, source, cleaned, keys);
}

}  // namespace bm::ingest
