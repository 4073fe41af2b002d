// index_document, delete_document_index and index_counts on the archive.
#include "search/index_writer.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/json.h"
#include "search/identifiers.h"
#include "search/page_dates.h"
#include "search/search_filter_clause.h"
#include "store/launch_upkeep.h"
#include "store/library_filter.h"
#include "store/records.h"
#include "store/settings_kv.h"

namespace bm::search {

namespace {

using store::Blob;
using store::Connection;

std::optional<CivilDate> reference_date(Connection& conn, std::string_view doc_id) {
  // A capture time that cannot be read leaves the index without a reference
  // date; it is not an error.
  auto st = conn.cached("SELECT captured_at FROM documents WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, doc_id);
  auto row = st->step();
  if (!row || !*row || st->col_is_null(0)) return std::nullopt;
  return local_calendar_date_in_range(st->col_i64(0));
}

// The lines page dates are read from: ord, page number and text, in ord order.
Result<std::vector<ChunkSegment>> page_date_segments(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT ord, page_no, text FROM segments WHERE doc_id = ?1 ORDER BY ord"));
  st.bind(1, doc_id);
  std::vector<ChunkSegment> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    ChunkSegment s;
    s.ord = st.col_i64(0);
    s.page_no = st.col_opt_i64(1);
    s.text = st.col_text(2);
    out.push_back(std::move(s));
  }
  return out;
}

// The chunk's identifiers: those of its text, then those of its header that
// the list does not hold yet (same kind and norm).
std::vector<Identifier> chunk_identifiers(const Chunk& chunk,
                                          const std::optional<CivilDate>& reference) {
  std::vector<Identifier> ids = extract_identifiers(chunk.text, reference);
  size_t from_text = ids.size();
  for (auto& id : extract_identifiers(chunk.header, reference)) {
    bool held = false;
    for (size_t i = 0; i < from_text && !held; ++i)
      held = ids[i].kind == id.kind && ids[i].norm == id.norm;
    if (!held) ids.push_back(std::move(id));
  }
  return ids;
}

Status insert_identifiers(Connection& conn, int64_t chunk_id, const std::vector<Identifier>& ids) {
  if (ids.empty()) return {};
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO chunk_identifiers (chunk_id, kind, text, norm, confidence, "
                      "family, addr_lo, addr_hi, epoch_day, month, day, year_inferred, ambiguous, "
                      "preferred) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  for (const auto& id : ids) {
    st.bind(1, chunk_id).bind(2, to_text(id.kind)).bind(3, id.text).bind(4, id.norm);
    st.bind(5, static_cast<int64_t>(id.confidence));
    if (id.family)
      st.bind(6, to_text(*id.family));
    else
      st.bind(6, nullptr);
    if (id.addr_lo)
      st.bind(7, Blob(id.addr_lo->data(), id.addr_lo->size()));
    else
      st.bind(7, nullptr);
    if (id.addr_hi)
      st.bind(8, Blob(id.addr_hi->data(), id.addr_hi->size()));
    else
      st.bind(8, nullptr);
    if (id.kind == IdentifierKind::Date) {
      st.bind(9, id.epoch_day).bind(10, static_cast<int64_t>(id.month));
      st.bind(11, static_cast<int64_t>(id.day)).bind(12, id.year_inferred);
      st.bind(13, id.ambiguous).bind(14, id.preferred);
    } else {
      st.bind(9, nullptr).bind(10, nullptr).bind(11, nullptr);
      st.bind(12, false).bind(13, false).bind(14, true);
    }
    BM_TRY_STATUS(st.run());
    st.reset();
  }
  return {};
}

// A chunk that keeps its id is rewritten in place: one statement that takes
// its old text out of the full-text tables and puts the new in. Each statement
// that writes them makes the tables write out what the one before left
// pending, so a note re-indexed as a delete and an insert cost them twice.
Result<int64_t> write_chunk(Connection& conn, std::string_view doc_id, const Chunk& chunk,
                            std::optional<int64_t> kept_id, const std::optional<CivilDate>& reference) {
  std::string bbox_json = json_text(store::page_lines_to_json(chunk.page_lines));
  if (kept_id) {
    BM_TRY(auto st, conn.cached(
                        "UPDATE chunks SET seg_lo = ?2, seg_hi = ?3, t_start_ms = ?4, t_end_ms = ?5, "
                        "page_lo = ?6, page_hi = ?7, bbox_json = ?8, text = ?9, header = ?10 "
                        "WHERE id = ?1"));
    st.bind_all(*kept_id, chunk.seg_lo, chunk.seg_hi, chunk.t_start_ms, chunk.t_end_ms, chunk.page_lo,
                chunk.page_hi, bbox_json, chunk.text, chunk.header);
    BM_TRY_STATUS(st.run());
  } else {
    BM_TRY(auto st, conn.cached(
                        "INSERT INTO chunks (doc_id, seg_lo, seg_hi, t_start_ms, t_end_ms, "
                        "page_lo, page_hi, bbox_json, text, header) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    st.bind_all(doc_id, chunk.seg_lo, chunk.seg_hi, chunk.t_start_ms, chunk.t_end_ms, chunk.page_lo,
                chunk.page_hi, bbox_json, chunk.text, chunk.header);
    BM_TRY_STATUS(st.run());
  }
  int64_t id = kept_id ? *kept_id : conn.last_insert_rowid();
  {
    BM_TRY(auto st, conn.cached("DELETE FROM chunk_identifiers WHERE chunk_id = ?1"));
    st.bind(1, id);
    BM_TRY_STATUS(st.run());
  }
  BM_TRY_STATUS(insert_identifiers(conn, id, chunk_identifiers(chunk, reference)));
  return id;
}

Status run_for_doc(Connection& conn, std::string_view sql, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, doc_id);
  return st.run();
}

std::string indexed_revision_key(std::string_view doc_id) {
  std::string key(kIndexedRevisionKey);
  key += doc_id;
  return key;
}

// Stores the transcript revision the document's rows now reflect; a
// document whose lines were never written through the revision keeper has
// none, and keeps none.
Status record_indexed_revision(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT revision FROM transcript_revisions WHERE doc_id = ?1"));
  st.bind(1, doc_id);
  BM_TRY(bool row, st.step());
  if (!row) return {};
  int64_t revision = st.col_i64(0);
  st.reset();
  return store::meta_set_i64(conn, indexed_revision_key(doc_id), revision);
}

// What is derived from a note's chunk rows: its page dates, its chunks'
// vectors and the revision the rows reflect. The chunk rows themselves stay.
Status delete_derived_rows(Connection& conn, std::string_view doc_id) {
  BM_TRY_STATUS(run_for_doc(conn, "DELETE FROM page_dates WHERE doc_id = ?1", doc_id));
  // vec_chunks finds one id at once but reads every stored vector to apply
  // an IN list, so its rows go one id at a time: a note's re-index then costs
  // the same in an archive of a million vectors as in an empty one.
  {
    BM_TRY(auto ids_of, conn.cached("SELECT id FROM chunks WHERE doc_id = ?1"));
    ids_of.bind(1, doc_id);
    BM_TRY(auto ids, read_chunk_ids(ids_of));
    BM_TRY(auto one, conn.cached("DELETE FROM vec_chunks WHERE chunk_id = ?1"));
    for (int64_t id : ids) {
      one.bind(1, id);
      BM_TRY_STATUS(one.run());
      one.reset();
    }
  }
  BM_TRY_STATUS(run_for_doc(
      conn,
      "DELETE FROM chunk_vec_blob WHERE chunk_id IN (SELECT id FROM chunks WHERE doc_id = ?1)",
      doc_id));
  return store::meta_delete(conn, indexed_revision_key(doc_id));
}

}  // namespace

Status delete_document_index(Connection& conn, std::string_view doc_id) {
  // Vectors first: they are found through the chunk rows, and vec_chunks has
  // no foreign key that would remove its rows with them.
  BM_TRY_STATUS(delete_derived_rows(conn, doc_id));
  return run_for_doc(conn, "DELETE FROM chunks WHERE doc_id = ?1", doc_id);
}

Result<std::vector<int64_t>> index_document(Connection& conn, std::string_view doc_id,
                                            const std::vector<Chunk>& chunks) {
  std::map<std::pair<int64_t, int64_t>, int64_t> old_ids;
  std::set<int64_t> gone;  // old rows no new chunk keeps
  {
    BM_TRY(auto st, conn.cached("SELECT seg_lo, seg_hi, id FROM chunks WHERE doc_id = ?1"));
    st.bind(1, doc_id);
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      old_ids[{st.col_i64(0), st.col_i64(1)}] = st.col_i64(2);
      gone.insert(st.col_i64(2));
    }
  }
  std::optional<CivilDate> reference = reference_date(conn, doc_id);

  std::vector<std::optional<int64_t>> ids(chunks.size());
  std::vector<std::optional<int64_t>> kept(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto it = old_ids.find({chunks[i].seg_lo, chunks[i].seg_hi});
    if (it == old_ids.end()) continue;
    kept[i] = it->second;
    gone.erase(it->second);
    // Two new chunks with one span cannot both keep the id.
    old_ids.erase(it);
  }
  BM_TRY_STATUS(delete_derived_rows(conn, doc_id));
  // Rows whose span is gone go before any new row is written, so a new row can
  // never take an id a kept chunk holds.
  {
    BM_TRY(auto remove, conn.cached("DELETE FROM chunks WHERE id = ?1"));
    for (int64_t id : gone) {
      remove.bind(1, id);
      BM_TRY_STATUS(remove.run());
      remove.reset();
    }
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!kept[i]) continue;
    BM_TRY(int64_t id, write_chunk(conn, doc_id, chunks[i], kept[i], reference));
    ids[i] = id;
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (kept[i]) continue;
    BM_TRY(int64_t id, write_chunk(conn, doc_id, chunks[i], std::nullopt, reference));
    ids[i] = id;
  }

  BM_TRY(auto segments, page_date_segments(conn, doc_id));
  BM_TRY(size_t page_date_rows_written, write_page_dates(conn, doc_id, segments, reference));
  (void)page_date_rows_written;
  BM_TRY_STATUS(record_indexed_revision(conn, doc_id));

  std::vector<int64_t> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (!id) return fail(AppError::msg("every chunk was inserted"));
    out.push_back(*id);
  }
  return out;
}

Status index_counts(Connection& conn) {
  BM_TRY(int64_t docs, store::count_documents_where(conn, store::LibraryFilter{}));
  BM_TRY(auto segments, conn.query_i64("SELECT count(*) FROM segments"));
  BM_TRY(auto chunks, conn.query_i64("SELECT count(*) FROM chunks"));
  BM_TRY_STATUS(store::meta_set_i64(conn, "doc_count", docs));
  BM_TRY_STATUS(store::meta_set_i64(conn, "segment_count", segments.value_or(0)));
  return store::meta_set_i64(conn, "chunk_count", chunks.value_or(0));
}

Status index_chunk_count(Connection& conn) {
  BM_TRY(auto chunks, conn.query_i64("SELECT count(*) FROM chunks"));
  return store::meta_set_i64(conn, "chunk_count", chunks.value_or(0));
}

}  // namespace bm::search
