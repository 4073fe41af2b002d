// The search's own filter condition: fixed SQL fragments, every value bound.
#include "search/search_filter_clause.h"

#include <fmt/format.h>

#include "store/row_reader.h"

namespace bm::search {

// The placeholders are positional, so conditions and their values must be pushed in the same
// order; a condition moved without its value would shift the later bindings.
SearchFilterClause search_filter_clause(const store::LibraryFilter& f, const SearchScope& scope) {
  std::vector<std::string> conds;
  std::vector<store::SqlParam> params;

  if (f.trash == store::TrashScope::Live) conds.emplace_back("d.deleted_at IS NULL");
  if (f.trash == store::TrashScope::Trashed) conds.emplace_back("d.deleted_at IS NOT NULL");
  // Taken after the trash conditions so that any later growth of conds shows a real narrowing:
  // Live alone gives 1 here and 1 at the end.
  const size_t trash_conditions = conds.size();

  store::push_in_clause("d.source_id", f.source_ids, conds, params);
  store::push_in_clause("s.kind", store::enum_texts(f.kinds), conds, params);
  store::push_in_clause("d.modality", store::enum_texts(f.modalities), conds, params);
  store::push_in_clause("d.status", store::enum_texts(f.statuses), conds, params);
  store::push_in_exists(
      "EXISTS (SELECT 1 FROM document_tags dt WHERE dt.doc_id = d.id AND dt.tag IN ({}))", f.tags,
      conds, params);
  store::push_in_exists(
      "EXISTS (SELECT 1 FROM speaker_names sn WHERE sn.doc_id = d.id AND sn.name IN ({}))",
      f.speakers, conds, params);
  store::push_bound("d.captured_at >= ?", f.captured_after, conds, params);
  store::push_bound("d.captured_at <= ?", f.captured_before, conds, params);
  if (f.starred_only) conds.emplace_back("d.starred = 1");
  if (f.no_transcript) conds.push_back(store::no_transcript_condition());
  // Arrival is a half-open range, unlike the capture dates above, which include both ends: a note
  // created exactly at arrived_before is left out.
  store::push_bound("d.created_at >= ?", f.arrived_after, conds, params);
  store::push_bound("d.created_at < ?", f.arrived_before, conds, params);

  SearchFilterClause out;
  out.reads_source = !f.kinds.empty();
  out.excludes_trash = f.trash == store::TrashScope::Live;
  // Trashed is ruled out by name because its condition is already within the count. A focus
  // document does not matter here, since it only favours chunks.
  out.unrestricted = f.trash != store::TrashScope::Trashed && conds.size() == trash_conditions &&
                     !scope.doc_id.has_value();
  if (conds.empty()) {
    out.sql = "1=1";
  } else {
    for (size_t i = 0; i < conds.size(); ++i) {
      if (i) out.sql += " AND ";
      out.sql += conds[i];
    }
  }
  // The scope comes last, so its value is appended last. With no other condition the result is
  // "(1=1) AND d.id = ?" with one value.
  if (scope.doc_id) {
    out.sql = fmt::format("({}) AND d.id = ?", out.sql);
    params.emplace_back(*scope.doc_id);
  }
  out.values = std::move(params);
  return out;
}

// The statement must arrive with its values bound; only column 0 is read.
Result<std::vector<int64_t>> read_chunk_ids(store::Statement& st) {
  return store::collect_rows(st, [](const store::Statement& row) -> Result<int64_t> { return row.col_i64(0); });
}

}  // namespace bm::search
