// Plain reads of document and source columns for the queue's recovery.
#include "jobs/archive_facts.h"

#include <fmt/format.h>

namespace bm::jobs {

// Looks up one document or one source by id and copies the selected columns into a plain struct
// that owns its values. Both readers bind the id, step once, and turn a missing row into a
// NotFound error before any column is read.
Result<NoteFacts> read_note_facts(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached(
                      "SELECT id, source_id, external_id, title, modality, status, media_sha, "
                      "peaks_sha, deleted_at FROM documents WHERE id = ?1"));
  st.bind(1, doc_id);
  BM_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found(fmt::format("document {}", doc_id)));
  NoteFacts n;
  // The indexes follow the order of the SELECT list, so a column added in the middle shifts those
  // after it.
  n.id = st.col_text(0);
  n.source_id = st.col_text(1);
  n.external_id = st.col_opt_text(2);
  n.title = st.col_text(3);
  n.modality = st.col_text(4);
  n.status = st.col_text(5);
  n.media_sha = st.col_opt_text(6);
  n.peaks_sha = st.col_opt_text(7);
  n.deleted_at = st.col_opt_i64(8);
  return n;
}

Result<SourceFacts> read_source_facts(store::Connection& conn, std::string_view source_id) {
  BM_TRY(auto st, conn.cached(
                      "SELECT id, kind, enabled, display_name FROM sources WHERE id = ?1"));
  st.bind(1, source_id);
  BM_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found(fmt::format("source {}", source_id)));
  return SourceFacts{st.col_text(0), st.col_text(1), st.col_i64(2) != 0, st.col_text(3)};
}

}  // namespace bm::jobs
