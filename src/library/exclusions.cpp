// Excluding, listing and allowing items of a source.
#include "library/exclusions.h"

#include "core/clock.h"
#include "core/log.h"
#include "ingest/ingest_job.h"
#include "store/documents.h"
#include "store/sources.h"

namespace bm::library {

using store::Connection;

Json exclusion_to_json(const Exclusion& e) {
  Json j = Json::object();
  j["sourceId"] = e.source_id;
  j["externalId"] = e.external_id;
  j["title"] = e.title;
  j["excludedAt"] = e.excluded_at;
  store::serialize_source_kind_field(j, "sourceKind", e.source_kind);
  return j;
}

// Works in two steps, and the order matters: the exclusions are committed before the purge begins.
// If the purge then fails, its error is the answer while the exclusions stay recorded.
Result<DeleteReport> document_exclude(store::ArchiveDb& db, const std::filesystem::path& media,
                                      std::span<const std::string> doc_ids) {
  {
    // This block ends the transaction and gives the locked connection back before the purge, which
    // is handed the database and not this connection.
    auto conn = db.lock();
    BM_TRY(auto tx, conn->begin());
    for (const auto& id : doc_ids) {
      // An error here returns before the commit, so the rows written for earlier ids are dropped
      // with the transaction. The note must be read now, since its source, external id and title
      // are needed after the purge has removed it.
      BM_TRY(store::Document doc, store::get_document(*conn, id));
      if (!doc.external_id) {
        log::get("brindlemoor.library")
            ->info("deleting a note with no device id — nothing could re-sync it doc={}", id);
        // Only the exclusion record is skipped; the note is still purged below, because the whole
        // id list is passed on.
        continue;
      }
      // An item excluded before keeps its first time and takes the new title.
      BM_TRY(auto st, conn->cached(
                          "INSERT INTO excluded_items(source_id, external_id, title, excluded_at) "
                          "VALUES(?1,?2,?3,?4) "
                          "ON CONFLICT(source_id, external_id) DO UPDATE SET title = excluded.title"));
      st.bind_all(doc.source_id, *doc.external_id, doc.title, unix_millis_now());
      BM_TRY_STATUS(st.run());
    }
    BM_TRY_STATUS(tx.commit());
  }
  return purge_in_transaction(db, media, doc_ids);
}

Result<std::vector<Exclusion>> exclusions_list(store::ArchiveDb& db) {
  auto conn = db.read();
  BM_TRY(auto st, conn->cached(
                      "SELECT e.source_id, e.external_id, e.title, e.excluded_at, s.kind "
                      "FROM excluded_items e JOIN sources s ON s.id = e.source_id "
                      "ORDER BY e.excluded_at DESC"));
  std::vector<Exclusion> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    // A kind text that cannot be parsed falls back to LocalFolder, so one such row does not fail
    // the list.
    out.push_back(Exclusion{st.col_text(0), st.col_text(1), st.col_text(2), st.col_i64(3),
                            store::parse_source_kind(st.col_text(4)).value_or(store::SourceKind::LocalFolder)});
  }
  return out;
}

Result<bool> exclusion_allow(store::ArchiveDb& db, std::string_view source_id,
                             std::string_view external_id) {
  auto conn = db.lock();
  // A failed lookup is not returned as an error: control then falls to the exact match on source
  // and external id at the end.
  auto source = store::get_source_uncounted(*conn, source_id);
  if (source && source->kind == store::SourceKind::LocalFolder) {
    // One file may lie under several watched folders: allowing it anywhere
    // allows it everywhere, and every folder walks again.
    BM_TRY(auto del, conn->cached(
                         "DELETE FROM excluded_items WHERE external_id = ?1 "
                         "AND source_id IN (SELECT id FROM sources WHERE kind = 'local-folder')"));
    del.bind(1, external_id);
    BM_TRY_STATUS(del.run());
    // The count belongs to the latest change on this connection, so it must be read before the
    // cursors are written. With nothing removed the cursors stay as they are.
    if (conn->changes() == 0) return false;
    BM_TRY(auto folders, store::sources_of_kind(*conn, store::SourceKind::LocalFolder));
    // Clears the cursor of every watched folder, including those that had no exclusion for this
    // file.
    for (const auto& folder : folders) BM_TRY_STATUS(ingest::save_source_cursor(*conn, folder.id, std::nullopt));
    return true;
  }
  BM_TRY(auto del, conn->cached("DELETE FROM excluded_items WHERE source_id = ?1 AND external_id = ?2"));
  del.bind_all(source_id, external_id);
  BM_TRY_STATUS(del.run());
  if (conn->changes() == 0) return false;
  BM_TRY_STATUS(ingest::save_source_cursor(*conn, source_id, std::nullopt));
  return true;
}

}  // namespace bm::library
