// The search's own filter condition: fixed SQL fragments, every value bound.
#include "search/search_filter_clause.h"

#include <fmt/format.h>

#include "store/row_reader.h"

namespace bm::search {

namespace {

template <typename E>
std::vector<std::string> texts(const std::vector<E>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto v : values) out.emplace_back(store::to_text(v));
  return out;
}

void push_exists(const char* format, const std::vector<std::string>& values,
                 std::vector<std::string>& conditions, std::vector<store::SqlParam>& params) {
  if (values.empty()) return;
  conditions.push_back(fmt::format(fmt::runtime(format), store::placeholders(values.size())));
  params.insert(params.end(), values.begin(), values.end());
}

void push_bound(const char* condition, const std::optional<int64_t>& value,
                std::vector<std::string>& conditions, std::vector<store::SqlParam>& params) {
  if (!value) return;
  conditions.emplace_back(condition);
  params.emplace_back(*value);
}

// A ready note that is not typed text and whose first lines are blank.
constexpr const char* kNoTranscriptSql =
    "d.status = 'ready' AND d.modality <> 'text' AND trim(coalesce((SELECT "
    "substr(group_concat(sg.text, ' '), 1, 140) FROM (SELECT text FROM segments WHERE doc_id = "
    "d.id ORDER BY ord LIMIT 4) sg), ''), char(9,10,11,12,13,32,160,5760,8192,8193,8194,8195,"
    "8196,8197,8198,8199,8200,8201,8202,8232,8233,8239,8287,12288,65279)) = ''";

}  // namespace

SearchFilterClause search_filter_clause(const store::LibraryFilter& f, const SearchScope& scope) {
  std::vector<std::string> conds;
  std::vector<store::SqlParam> params;

  if (f.trash == store::TrashScope::Live) conds.emplace_back("d.deleted_at IS NULL");
  if (f.trash == store::TrashScope::Trashed) conds.emplace_back("d.deleted_at IS NOT NULL");
  const size_t trash_conditions = conds.size();

  store::push_in_clause("d.source_id", f.source_ids, conds, params);
  store::push_in_clause("s.kind", texts(f.kinds), conds, params);
  store::push_in_clause("d.modality", texts(f.modalities), conds, params);
  store::push_in_clause("d.status", texts(f.statuses), conds, params);
  push_exists("EXISTS (SELECT 1 FROM document_tags dt WHERE dt.doc_id = d.id AND dt.tag IN ({}))",
              f.tags, conds, params);
  push_exists(
      "EXISTS (SELECT 1 FROM speaker_names sn WHERE sn.doc_id = d.id AND sn.name IN ({}))",
      f.speakers, conds, params);
  push_bound("d.captured_at >= ?", f.captured_after, conds, params);
  push_bound("d.captured_at <= ?", f.captured_before, conds, params);
  if (f.starred_only) conds.emplace_back("d.starred = 1");
  if (f.no_transcript) conds.emplace_back(kNoTranscriptSql);
  push_bound("d.created_at >= ?", f.arrived_after, conds, params);
  push_bound("d.created_at < ?", f.arrived_before, conds, params);

  SearchFilterClause out;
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
  if (scope.doc_id) {
    out.sql = fmt::format("({}) AND d.id = ?", out.sql);
    params.emplace_back(*scope.doc_id);
  }
  out.values = std::move(params);
  return out;
}

Result<std::vector<int64_t>> read_chunk_ids(store::Statement& st) {
  return store::collect_rows(st, [](const store::Statement& row) -> Result<int64_t> { return row.col_i64(0); });
}

}  // namespace bm::search
