// Counting the documents of a filter. The counts the archive keeps per
// source, and per source and modality (live, trashed, starred and live),
// answer a filter of nothing but a trash scope, kinds, modalities and the
// starred flag, and one watched folder's or source's live notes; those kept
// per tag a filter of one tag in a trash scope. Any other tag list counts through the tags' index, so only the
// tagged notes are read; anything else reads every note the filter's trash
// scope holds.
#include "store/library_counts.h"

#include <fmt/format.h>

#include "store/archive_db.h"
#include "store/sources.h"

namespace bm::store {

namespace {

// The filter is a trash scope, kinds, modalities and (live notes only) the
// starred flag: the kept counts hold its answer.
bool kept_answers(const LibraryFilter& filter) {
  LibraryFilter rest = filter;
  rest.kinds.clear();
  rest.modalities.clear();
  rest.starred_only = false;
  return rest == LibraryFilter{.trash = filter.trash} && (!filter.starred_only || filter.trash == TrashScope::Live);
}

bool one_tag(const LibraryFilter& filter) {
  return filter.tags.size() == 1 && filter == LibraryFilter{.trash = filter.trash, .tags = filter.tags};
}

bool one_source_live(const LibraryFilter& filter) {
  return filter.source_ids.size() == 1 && filter == LibraryFilter{.source_ids = filter.source_ids};
}

void push_owners(const std::vector<std::string>* owners, const char* column, std::string& sql,
                 std::vector<SqlParam>& params) {
  if (!owners) return;
  sql += fmt::format(" AND {} IN ({})", column, placeholders(owners->size()));
  params.insert(params.end(), owners->begin(), owners->end());
}

Result<int64_t> count_scalar(Connection& conn, const std::string& sql, const std::vector<SqlParam>& params) {
  // The text varies with the filter's list lengths, so it is prepared afresh.
  BM_TRY(auto st, conn.prepare(sql));
  bind_params(st, params);
  BM_TRY(bool row, st.step());
  return row && !st.col_is_null(0) ? st.col_i64(0) : 0;
}

Result<int64_t> count_in(Connection& conn, const LibraryFilter& filter, const std::vector<std::string>* owners) {
  std::vector<SqlParam> params;
  if (kept_answers(filter)) {
    const char* counted = filter.starred_only                      ? "c.starred_live"
                          : filter.trash == TrashScope::Live      ? "c.live"
                          : filter.trash == TrashScope::Trashed   ? "c.trashed"
                                                                  : "c.live + c.trashed";
    std::string sql = fmt::format(
        "SELECT COALESCE(sum({}), 0) FROM {} c JOIN sources s ON s.id = c.source_id WHERE 1=1", counted,
        kept_counts_table(filter));
    std::vector<std::string> conds;
    push_in_clause("s.kind", enum_texts(filter.kinds), conds, params);
    push_in_clause("c.modality", enum_texts(filter.modalities), conds, params);
    for (const auto& c : conds) sql += " AND " + c;
    push_owners(owners, "c.source_id", sql, params);
    return count_scalar(conn, sql, params);
  }
  if (!owners && one_tag(filter)) {
    params.emplace_back(filter.tags.front());
    const char* counted = filter.trash == TrashScope::Live      ? "live"
                          : filter.trash == TrashScope::Trashed ? "trashed"
                                                                : "live + trashed";
    return count_scalar(conn, fmt::format("SELECT {} FROM tag_note_counts WHERE tag = ?", counted), params);
  }
  if (!owners && one_source_live(filter)) {
    params.emplace_back(filter.source_ids.front());
    return count_scalar(conn, fmt::format("SELECT {} FROM sources s WHERE s.id = ?", live_document_count_sql()),
                        params);
  }
  FilterSql where = document_filter_sql(filter);
  std::string sql;
  if (!filter.tags.empty()) {
    // The tagged notes first, each tested against the whole condition.
    sql = fmt::format("SELECT count(*) FROM {} t CROSS JOIN documents d ON d.rowid = t.r", tagged_rowids_sql(filter.tags.size()));
    params.insert(params.end(), filter.tags.begin(), filter.tags.end());
  } else {
    sql = "SELECT count(*) FROM documents d";
  }
  sql += " JOIN sources s ON s.id = d.source_id WHERE " + where.condition;
  params.insert(params.end(), where.params.begin(), where.params.end());
  push_owners(owners, "d.source_id", sql, params);
  return count_scalar(conn, sql, params);
}

}  // namespace

const char* kept_counts_table(const LibraryFilter& filter) {
  // The counts per source are fewer rows; those per source and modality are
  // read only where the filter names modalities.
  return filter.modalities.empty() ? "source_note_counts" : "modality_note_counts";
}

std::string tagged_rowids_sql(size_t tags) {
  return fmt::format(
      "(SELECT DISTINCT td.rowid AS r FROM document_tags dt CROSS JOIN documents td ON td.id = dt.doc_id "
      "WHERE dt.tag IN ({}))",
      placeholders(tags));
}

bool counted_without_a_pass(const LibraryFilter& filter, bool owners) {
  return kept_answers(filter) || (!owners && one_source_live(filter)) || !filter.tags.empty();
}

Result<int64_t> count_documents_where(Connection& conn, const LibraryFilter& filter) {
  return count_in(conn, filter, nullptr);
}

Result<int64_t> count_documents_owned_by(Connection& conn, const LibraryFilter& filter,
                                         const std::vector<std::string>& owners) {
  if (owners.empty()) return 0;
  return count_in(conn, filter, &owners);
}

}  // namespace bm::store
