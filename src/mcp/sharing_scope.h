// What one tool call may show: the shared sources, the notes withheld because
// a copy also lies in an unshared watched folder, the source names for the
// answers and the names of the sources the assistant cannot see. Built afresh
// for every call, so a switch flipped in the sources view counts at once.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "mcp/mcp_json.h"
#include "store/archive_db.h"
#include "store/document_detail.h"
#include "store/library_filter.h"

namespace bm::mcp {

struct SharingScope {
  // The shared source ids and withheld note ids the per-note check reads.
  store::SharingScope shared;
  // Sources that are not shared and hold notes, in source list order.
  std::vector<std::string> withheld_source_names;
  std::map<std::string, std::string, std::less<>> source_names;
  std::set<std::string, std::less<>> folder_source_ids;
};

inline constexpr const char* kNotSharedWhy =
    "These sources have 'Answer with a cloud model' switched off in Brindlemoor, so their notes "
    "are not visible here.";

// Takes the archive lock for its own queries.
Result<SharingScope> load_sharing_scope(store::ArchiveDb& archive);
bool scope_allows(const SharingScope& scope, std::string_view doc_id, std::string_view source_id);
// The filter narrowed to shared sources (sorted), or none when nothing is shared.
std::optional<store::LibraryFilter> restrict_filter_to_shared(const SharingScope& scope,
                                                              store::LibraryFilter filter);
// Note id -> source id for the ids that exist; takes the lock itself.
Result<std::map<std::string, std::string, std::less<>>> document_sources(
    store::ArchiveDb& archive, const std::vector<std::string>& doc_ids);
// The ids among (note id, source id) pairs that pass the per-note check, under
// one hold of the lock.
std::set<std::string, std::less<>> shared_note_ids(
    const SharingScope& scope, store::ArchiveDb& archive,
    const std::vector<std::pair<std::string, std::string>>& pairs);
// Puts `items` under `key` and adds "notShared" when sources are withheld.
void attach_not_shared(const SharingScope& scope, std::string_view key, McpJson items,
                       McpJson& result);
// The source's name, or the id itself when the source is unknown.
std::string source_display_name(const SharingScope& scope, std::string_view source_id);

}  // namespace bm::mcp
