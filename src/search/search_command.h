// The `search` front-end command: the installed embedder taken once, the
// snippet search, and the answer array of search result items.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "search/snippets.h"
#include "store/archive_db.h"
#include "store/library_filter.h"

namespace bm::search {

inline constexpr uint64_t kDefaultSearchLimit = 30;

// snippet_search with the embedder installed now; a reinstallation while it
// runs does not affect it.
Result<std::vector<SearchRow>> search_with_snippets(store::ArchiveDb& archive, std::string_view query,
                                                    const store::LibraryFilter& filter, uint64_t limit);

// One result item: chunkId, docId, title, sourceKind, modality, capturedAt,
// snippet, speaker, tStartMs, pageLo, rank, arms.
Json search_row_to_json(const SearchRow& row);

// The command's body. No filter means the default filter, which keeps live
// notes only; no limit means 30.
Result<Json> search_command(store::ArchiveDb& archive, std::string_view query,
                            const std::optional<store::LibraryFilter>& filter,
                            std::optional<uint64_t> limit);

}  // namespace bm::search
