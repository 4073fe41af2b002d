// The purge's two phases and the transaction frame around them.
#include "library/purge.h"

#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "ingest/ingest_job.h"
#include "ingest/inq_snapshot.h"
#include "search/index_writer.h"
#include "search/vector_store.h"
#include "store/media_removal.h"
#include "store/sql_params.h"

namespace bm::library {

using store::Connection;

namespace {


// Distinct blobs in the order they were first seen.
class BlobSet {
 public:
  void add(std::string sha, std::string ext) {
    BlobKey key{std::move(sha), std::move(ext)};
    if (seen_.insert(key).second) order_.push_back(std::move(key));
  }
  const std::vector<BlobKey>& items() const { return order_; }

 private:
  std::unordered_set<BlobKey, BlobKeyHash> seen_;
  std::vector<BlobKey> order_;
};

// Each row of the statement gives (sha, ext): the ext from column 1, or the
// fixed one when given.
Status collect_blobs(Connection& conn, std::span<const std::string> ids, std::string_view sql,
                     std::optional<std::string_view> fixed_ext, BlobSet& out) {
  return for_each_id_batch(conn, ids, sql, [&](store::Statement& st) -> Status {
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) return {};
      out.add(st.col_text(0), fixed_ext ? std::string(*fixed_ext) : st.col_text(1));
    }
  });
}

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.library"); }

}  // namespace

Status for_each_id_batch(Connection& conn, std::span<const std::string> ids, std::string_view sql,
                         const std::function<Status(store::Statement&)>& each) {
  for (size_t at = 0; at < ids.size(); at += kPurgeIdBatch) {
    auto batch = ids.subspan(at, std::min(kPurgeIdBatch, ids.size() - at));
    BM_TRY(auto st, conn.prepare(fmt::format(fmt::runtime(sql), store::placeholders(batch.size()))));
    for (size_t i = 0; i < batch.size(); ++i) st.bind(static_cast<int>(i + 1), batch[i]);
    BM_TRY_STATUS(each(st));
  }
  return {};
}

Json delete_report_to_json(const DeleteReport& r) {
  Json j = Json::object();
  j["documents"] = r.documents;
  j["blobs"] = r.blobs;
  j["bytes"] = r.bytes;
  j["blobsKept"] = r.blobs_kept;
  return j;
}

Json serialize_delete_report(const Result<DeleteReport>& r) {
  if (!r) return Json(r.error().message());
  return delete_report_to_json(*r);
}

Result<int64_t> count_blob_references(Connection& conn, const BlobKey& blob) {
  BM_TRY(auto st, conn.cached(
                      "SELECT "
                      "(SELECT count(*) FROM documents WHERE media_sha = ?1 AND COALESCE(media_ext,'bin') = ?2)"
                      " + (SELECT count(*) FROM documents WHERE peaks_sha = ?1 AND ?2 = 'bmpk')"
                      " + (SELECT count(*) FROM documents WHERE narration_sha = ?1 AND ?2 = 'wav')"
                      " + (SELECT count(*) FROM pages     WHERE image_sha = ?1 AND image_ext = ?2)"
                      " + (SELECT count(*) FROM pages     WHERE strokes_sha = ?1 AND ?2 = 'rm')"));
  st.bind_all(blob.first, blob.second);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

Result<PurgePlan> purge_documents(Connection& conn, std::span<const std::string> ids) {
  BlobSet blobs;
  BM_TRY_STATUS(collect_blobs(
      conn, ids,
      "SELECT media_sha, COALESCE(media_ext,'bin') FROM documents WHERE id IN ({}) AND media_sha IS NOT NULL",
      std::nullopt, blobs));
  BM_TRY_STATUS(collect_blobs(conn, ids,
                              "SELECT peaks_sha FROM documents WHERE id IN ({}) AND peaks_sha IS NOT NULL",
                              "bmpk", blobs));
  BM_TRY_STATUS(collect_blobs(
      conn, ids, "SELECT narration_sha FROM documents WHERE id IN ({}) AND narration_sha IS NOT NULL",
      "wav", blobs));
  BM_TRY_STATUS(collect_blobs(conn, ids, "SELECT image_sha, image_ext FROM pages WHERE doc_id IN ({})",
                              std::nullopt, blobs));
  BM_TRY_STATUS(collect_blobs(
      conn, ids, "SELECT strokes_sha FROM pages WHERE doc_id IN ({}) AND strokes_sha IS NOT NULL", "rm",
      blobs));

  // The sources are read before the rows go.
  std::vector<std::string> sources;
  std::unordered_set<std::string> seen_sources;
  BM_TRY_STATUS(for_each_id_batch(conn, ids, "SELECT DISTINCT source_id FROM documents WHERE id IN ({})",
                               [&](store::Statement& st) -> Status {
                                 while (true) {
                                   BM_TRY(bool row, st.step());
                                   if (!row) return {};
                                   std::string id = st.col_text(0);
                                   if (seen_sources.insert(id).second) sources.push_back(std::move(id));
                                 }
                               }));

  // The vector index keeps no link to its chunks, so their vectors would
  // stay behind the rows; asking it for every orphan reads each stored vector
  // (300 ms under the lock at 100,000 notes) to find a handful. The purged
  // chunks' own vectors go here, by id, before their chunks, in the same
  // transaction: after the commit a new chunk could take a freed id. A large
  // purge leaves them to the windowed prune after the commit.
  PurgePlan plan;
  std::vector<int64_t> chunk_ids;
  BM_TRY_STATUS(for_each_id_batch(conn, ids, "SELECT id FROM chunks WHERE doc_id IN ({})",
                                  [&](store::Statement& st) -> Status {
                                    while (true) {
                                      BM_TRY(bool row, st.step());
                                      if (!row) return {};
                                      chunk_ids.push_back(st.col_i64(0));
                                    }
                                  }));
  if (chunk_ids.size() <= kVectorsDeletedById)
    BM_TRY_STATUS(search::delete_chunk_vectors(conn, chunk_ids));
  else
    plan.prune_vectors = true;
  BM_TRY_STATUS(for_each_id_batch(conn, ids, "DELETE FROM documents WHERE id IN ({})",
                               [&](store::Statement& st) -> Status {
                                 BM_TRY_STATUS(st.run());
                                 plan.documents += static_cast<uint64_t>(conn.changes());
                                 return {};
                               }));
  // The sources list from the start next time, so what they still hold comes
  // back under the same id unless an exclusion names it.
  for (const auto& source : sources) BM_TRY_STATUS(ingest::save_source_cursor(conn, source, std::nullopt));

  // The index sweep would otherwise keep the revisions of notes that are gone.
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.push_back(search::indexed_revision_key(id));
  BM_TRY_STATUS(for_each_id_batch(conn, keys, "DELETE FROM meta WHERE k IN ({})",
                               [](store::Statement& st) { return st.run(); }));

  plan.blob_count = blobs.items().size();
  for (const auto& blob : blobs.items()) {
    BM_TRY(int64_t refs, count_blob_references(conn, blob));
    if (refs < 1) plan.delete_list.push_back(blob);
  }
  BM_TRY_STATUS(search::index_counts(conn));
  return plan;
}

Result<DeleteReport> remove_purged_blobs(store::ArchiveDb& db, const std::filesystem::path& media,
                                         const PurgePlan& plan, int64_t now_ms) {
  if (plan.prune_vectors) {
    if (auto pruned = search::prune_orphan_vectors(db); !pruned)
      logger()->debug("orphaned vectors were left for later error={}", pruned.error().message());
  }
  DeleteReport report;
  report.documents = plan.documents;
  report.blobs_kept = plan.blob_count - plan.delete_list.size();
  const int64_t cutoff = now_ms - store::kMediaGraceMs;
  for (const auto& blob : plan.delete_list) {
    // A writer may have stored the same content and recorded it since the
    // commit; the count under the lock, just before the unlink, sees that.
    int64_t refs = 0;
    {
      auto lock = db.lock();
      auto counted = count_blob_references(*lock, blob);
      // Unsure whether it is needed: keep it; the sweep looks again later.
      refs = counted ? *counted : 1;
    }
    if (refs > 0) {
      ++report.blobs_kept;
      continue;
    }
    store::Removal removal = store::remove_media_blob(media, blob.first, blob.second, cutoff);
    if (removal.outcome == store::RemovalOutcome::Removed ||
        removal.outcome == store::RemovalOutcome::Missing) {
      ++report.blobs;
      report.bytes += removal.bytes;
    } else {
      // Left on disk (too young, or could not go): kept, not silently dropped
      // from the count.
      ++report.blobs_kept;
    }
  }
  BM_TRY(auto pruned, ingest::prune_inq_pending_files(media, db));
  report.blobs += static_cast<uint64_t>(pruned.blobs);
  report.bytes += static_cast<uint64_t>(pruned.bytes);
  return report;
}

Result<DeleteReport> purge_chosen(store::ArchiveDb& db, const std::filesystem::path& media,
                                  const PurgeChoice& choose) {
  PurgePlan plan;
  {
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY(auto ids, choose(*lock));
    if (ids.empty()) return DeleteReport{};
    BM_TRY(plan, purge_documents(*lock, ids));
    // A failed commit rolls back with `tx`, and no file is touched.
    BM_TRY_STATUS(tx.commit());
  }
  return remove_purged_blobs(db, media, plan, unix_millis_now());
}

Result<DeleteReport> purge_in_transaction(store::ArchiveDb& db, const std::filesystem::path& media,
                                          std::span<const std::string> ids) {
  if (ids.empty()) return DeleteReport{};
  std::vector<std::string> list(ids.begin(), ids.end());
  return purge_chosen(db, media, [&](Connection&) -> Result<std::vector<std::string>> { return list; });
}

}  // namespace bm::library
