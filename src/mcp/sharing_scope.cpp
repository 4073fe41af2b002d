// The sharing scope of a tool call and the checks every returned note passes.
#include "mcp/sharing_scope.h"

#include <algorithm>

#include "store/sources.h"

namespace bm::mcp {

namespace {
// Ids bound per query: well below SQLite's parameter limit.
constexpr size_t kIdsPerQuery = 500;
}  // namespace

// Works in two separate holds of the lock: the source rows first, then the folder roots and note
// locations.
Result<SharingScope> load_sharing_scope(store::ArchiveDb& archive) {
  SharingScope scope;
  std::vector<store::Source> sources;
  {
    // The block ends this hold before the lock is taken again below, so the two never overlap.
    auto lock = archive.lock();
    BM_TRY(sources, store::list_source_rows(*lock));
  }
  for (const auto& s : sources) {
    scope.source_names[s.id] = s.display_name;
    if (s.kind == store::SourceKind::LocalFolder) scope.folder_source_ids.insert(s.id);
    // An unshared source without notes lands in neither list, so answers do not mention it.
    if (s.cloud_answer)
      scope.shared.visible_source_ids.insert(s.id);
    else if (s.document_count > 0)
      scope.withheld_source_names.push_back(s.display_name);
  }

  auto lock = archive.lock();
  BM_TRY(auto roots, store::folder_source_roots(*lock));
  bool any_unshared = std::any_of(roots.begin(), roots.end(),
                                  [](const store::FolderRoot& r) { return !r.source.cloud_answer; });
  // Without an unshared folder no copy can lie in one, which spares the walk over every note
  // location.
  if (!any_unshared) return scope;
  // A note of a shared folder stays hidden when a copy of its file also lies
  // in a folder the user did not share.
  BM_TRY(auto st, lock->prepare("SELECT l.doc_id, l.path, d.source_id FROM document_locations l "
                                "JOIN documents d ON d.id = l.doc_id"));
  // One row comes back per location, so a note with three copies is seen up to three times.
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    std::string doc = st.col_text(0), path = st.col_text(1), source = st.col_text(2);
    // Skips notes from outside watched folders, notes already hidden because their own source is
    // not shared, and notes an earlier row withheld.
    if (!scope.folder_source_ids.contains(source) ||
        !scope.shared.visible_source_ids.contains(source) ||
        scope.shared.withheld_document_ids.contains(doc))
      continue;
    // One unshared cover is enough. A note of shared folder A with a copy under unshared folder B
    // is withheld; with its other copy under shared folder C it stays visible.
    for (const auto& cover : store::sources_covering_path(roots, path)) {
      if (cover.id != source && !cover.cloud_answer) {
        scope.shared.withheld_document_ids.insert(doc);
        break;
      }
    }
  }
  return scope;
}

// Reads only the loaded scope and takes no lock. A source id missing from the visible set is
// refused, known or not.
bool scope_allows(const SharingScope& scope, std::string_view doc_id, std::string_view source_id) {
  return scope.shared.visible_source_ids.contains(source_id) &&
         !scope.shared.withheld_document_ids.contains(doc_id);
}

std::optional<store::LibraryFilter> restrict_filter_to_shared(const SharingScope& scope,
                                                              store::LibraryFilter filter) {
  const auto& shared = scope.shared.visible_source_ids;
  std::vector<std::string> ids;
  // No source ids means no choice of source, so all shared ones are used. Otherwise the two lists
  // are intersected: asking for a and b when b and c are shared gives b.
  if (filter.source_ids.empty()) {
    ids.assign(shared.begin(), shared.end());
  } else {
    for (auto& id : filter.source_ids)
      if (shared.contains(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  // std::unique drops only adjacent repeats, so the sort must come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // An empty list must not be returned as a filter, because empty stands for no restriction: a
  // request for unshared sources alone would widen to everything.
  if (ids.empty()) return std::nullopt;
  filter.source_ids = std::move(ids);
  return filter;
}

Result<std::map<std::string, std::string, std::less<>>> document_sources(
    store::ArchiveDb& archive, const std::vector<std::string>& doc_ids) {
  std::map<std::string, std::string, std::less<>> out;
  if (doc_ids.empty()) return out;
  auto lock = archive.lock();
  // 1200 ids run as batches of 500, 500 and 200, all under one hold of the lock.
  for (size_t start = 0; start < doc_ids.size(); start += kIdsPerQuery) {
    size_t n = std::min(kIdsPerQuery, doc_ids.size() - start);
    std::string sql = "SELECT id, source_id FROM documents WHERE id IN (";
    // The text depends only on the batch size, so full batches share one cached statement.
    for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")";
    BM_TRY(auto st, lock->cached(sql));
    // SQLite numbers parameters from 1 in each statement, while the ids are read from the batch's
    // start.
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), doc_ids[start + i]);
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      out[st.col_text(0)] = st.col_text(1);
    }
  }
  return out;
}

std::set<std::string, std::less<>> shared_note_ids(
    const SharingScope& scope, store::ArchiveDb& archive,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::set<std::string, std::less<>> out;
  if (pairs.empty()) return out;
  auto lock = archive.lock();
  // Pairs may repeat a note, as several passages of it can be kept; the set holds it once.
  for (const auto& [doc, source] : pairs)
    if (store::document_is_shared(scope.shared, *lock, doc, source)) out.insert(doc);
  return out;
}

void attach_not_shared(const SharingScope& scope, std::string_view key, McpJson items,
                       McpJson& result) {
  // Written even when items is empty, so a caller finds the key in every answer; "notShared"
  // appears only when something is withheld.
  result[std::string(key)] = std::move(items);
  if (scope.withheld_source_names.empty()) return;
  result["notShared"] = {{"sources", scope.withheld_source_names}, {"why", kNotSharedWhy}};
}

std::string source_display_name(const SharingScope& scope, std::string_view source_id) {
  auto it = scope.source_names.find(source_id);
  return it == scope.source_names.end() ? std::string(source_id) : it->second;
}

}  // namespace bm::mcp
