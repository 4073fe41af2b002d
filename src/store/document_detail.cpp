// Effective permissions across folder copies, locations and folder roots.
#include "store/document_detail.h"

#include <algorithm>

#include "store/archive_db.h"
#include "store/folder_paths.h"
#include "store/row_reader.h"
#include "store/text_trim.h"

namespace bm::store {

namespace {

// The switches narrowed in place: each stays on only where `other` has it on.
void narrow_permissions(Source& own, const Source& other) {
  // Joining with "and" can turn a switch off but never on, so the order in which folders are
  // applied does not matter. A switch added to Source needs a line here too, or a covering
  // folder's refusal of it would be ignored.
  own.cloud_transcribe = own.cloud_transcribe && other.cloud_transcribe;
  own.cloud_answer = own.cloud_answer && other.cloud_answer;
  own.cloud_narrate = own.cloud_narrate && other.cloud_narrate;
  own.own_server_answer = own.own_server_answer && other.own_server_answer;
  own.own_server_transcribe = own.own_server_transcribe && other.own_server_transcribe;
  own.own_server_embed = own.own_server_embed && other.own_server_embed;
  own.cloud_embed = own.cloud_embed && other.cloud_embed;
}

}  // namespace

// Returns the document with a copy of its source whose switches are narrowed by the folders that
// cover its known locations. The stored source is not changed. For a source that is not a local
// folder, governing stays empty and the switches are the source's own.
Result<DocumentAndSource> get_document_with_source(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto document, get_document(conn, doc_id));
  // The switches alone matter here; the count would read every note under a folder.
  BM_TRY(auto source, get_source_uncounted(conn, document.source_id));
  if (source.kind == SourceKind::LocalFolder) {
    BM_TRY(auto roots, folder_source_roots(conn));
    BM_TRY(auto locations, document_location_rows(conn, doc_id));
    // Enabled or not, and whatever source the sighting names: a copy under a
    // folder obeys that folder's switches.
    std::vector<Source> governing{source};
    // governing takes its copy of the source before any narrowing, and each covering folder is
    // added with its own switches, so refusers can tell who said no. If source A allows
    // cloud_answer and covering folder B does not, source ends with it off while governing still
    // shows A on and B off.
    for (const auto& location : locations)
      for (auto& covering : sources_covering_path(roots, location.path)) {
        // A folder can cover several locations, or be the document's own source; matching by id
        // keeps its name from appearing twice.
        if (std::ranges::any_of(governing, [&](const Source& s) { return s.id == covering.id; })) continue;
        narrow_permissions(source, covering);
        governing.push_back(std::move(covering));
      }
    return DocumentAndSource{std::move(document), std::move(source), std::move(governing)};
  }
  return DocumentAndSource{std::move(document), std::move(source), {}};
}

// Takes the switch as a member pointer, such as &Source::cloud_answer. For the switches narrowed
// above, the list is empty exactly when the effective source allows them.
std::vector<std::string> DocumentAndSource::refusers(bool Source::*allowed) const {
  std::vector<std::string> names;
  if (governing.empty()) {
    if (!(source.*allowed)) names.push_back(source.display_name);
    return names;
  }
  for (const auto& s : governing)
    if (!(s.*allowed)) names.push_back(s.display_name);
  return names;
}

Result<std::vector<FolderRoot>> folder_source_roots(Connection& conn) {
  BM_TRY(auto folders, sources_of_kind(conn, SourceKind::LocalFolder));
  std::vector<FolderRoot> roots;
  for (auto& source : folders) {
    if (!source.config.is_object()) continue;
    auto it = source.config.find("path");
    if (it == source.config.end() || !it->is_string()) continue;
    // Copied out before the source is moved below, because `it` points into that source's config.
    std::string path = it->get<std::string>();
    // Trimming serves just this blank test; the path is kept as stored, surrounding spaces
    // included.
    if (trim_unicode_space(path).empty()) continue;
    roots.push_back(FolderRoot{std::move(source), std::move(path)});
  }
  std::stable_sort(roots.begin(), roots.end(),
                   [](const FolderRoot& a, const FolderRoot& b) { return path_less(a.path, b.path); });
  return roots;
}

Result<std::vector<FolderRoot>> watched_folder_roots(Connection& conn) {
  BM_TRY(auto roots, folder_source_roots(conn));
  std::erase_if(roots, [](const FolderRoot& r) { return !r.source.enabled; });
  return roots;
}

Result<std::vector<DocumentLocationRow>> document_location_rows(Connection& conn,
                                                                std::string_view doc_id) {
  // The path breaks ties in seen_at, giving a fixed order, which get_document_with_source carries
  // over into governing and so into the names refusers returns.
  BM_TRY(auto st, conn.cached(
                      "SELECT path, source_id, seen_at FROM document_locations "
                      "WHERE doc_id = ?1 ORDER BY seen_at, path"));
  st.bind(1, doc_id);
  return collect_rows(st, [](const Statement& row) -> Result<DocumentLocationRow> {
    RowReader r(row);
    DocumentLocationRow loc;
    BM_TRY(loc.path, r.text("path"));
    BM_TRY(loc.source_id, r.text("source_id"));
    BM_TRY(loc.seen_at, r.i64("seen_at"));
    return loc;
  });
}

std::vector<Source> sources_covering_path(const std::vector<FolderRoot>& roots,
                                          std::string_view path) {
  std::vector<const FolderRoot*> covering;
  for (const auto& root : roots) {
    std::string prefix = std::string(trim_trailing_slashes(root.path)) + "/";
    if (path.substr(0, prefix.size()) == prefix) covering.push_back(&root);
  }
  // Longest root first, so a nested folder comes before the one around it; equal lengths keep the
  // order of `roots`. Sorting pointers puts off copying any Source until the result is built.
  std::stable_sort(covering.begin(), covering.end(), [](const FolderRoot* a, const FolderRoot* b) {
    return a->path.size() > b->path.size();
  });
  std::vector<Source> out;
  out.reserve(covering.size());
  for (const auto* root : covering) out.push_back(root->source);
  return out;
}

// Answers true only when every check passes; a failed query or a missing document gives false. The
// lookups in `scope` come before the detail read, which needs several queries.
bool document_is_shared(const SharingScope& scope, Connection& conn, std::string_view doc_id,
                        std::string_view source_id) {
  {
    auto st = conn.cached("SELECT deleted_at IS NULL FROM documents WHERE id = ?1");
    if (!st) return false;
    st->bind(1, doc_id);
    auto row = st->step();
    if (!row || !*row || st->col_i64(0) != 1) return false;
  }
  if (!scope.visible_source_ids.contains(source_id)) return false;
  if (scope.withheld_document_ids.contains(doc_id)) return false;
  auto detail = get_document_with_source(conn, doc_id);
  // Uses the narrowed switch, so one copy of the document under a folder that refuses cloud_answer
  // is enough to keep it unshared.
  return detail && detail->source.cloud_answer;
}

}  // namespace bm::store
