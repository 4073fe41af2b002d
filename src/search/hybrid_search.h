// The one search of the program: up to four arms (words, trigram fragments,
// meaning, identifiers) over the chunks that pass the caller's filter, fused
// by reciprocal rank. Answers chunk ids only; passages are hydrated elsewhere.
#pragma once

#include <functional>
#include <string_view>

#include "core/app_error.h"
#include "search/embedder.h"
#include "search/search_hit.h"
#include "store/archive_db.h"
#include "store/library_filter.h"

namespace bm::search {

// The boost passage retrieval gives the chunks of its focus document.
inline constexpr double kFocusBoost = 12.0;

// What a caller does with the fused outcome in the search's last hold of the
// archive lock (hydrating its best hits), so that it does not queue for the
// lock again behind whatever upkeep took it in between (and may use the
// hold's side readers, idle by then). Its failure is the search's.
using WhileLocked = std::function<Status(const store::ArchiveLock&, const SearchOutcome&)>;

// Work a caller may do ahead, in that same last hold, while the meaning
// arm's scan of a large copy runs on other threads: it is given the text
// arms' own fused order (the rows most likely shown), so that hydrating
// them no longer waits for the scan. Called at most once, before the
// outcome; its failure is the search's.
using WhileScanning = WhileLocked;

// Takes and releases the archive lock itself; the caller must not hold it.
// any_term false (the search box) requires every term first and accepts any
// term when that finds nothing; true (question retrieval) accepts any term.
// Without an embedder there is no meaning arm.
Result<SearchOutcome> hybrid_search(store::ArchiveDb& archive, std::string_view query,
                                    const store::LibraryFilter& filter, const SearchScope& scope,
                                    const EmbedderHandle& embedder, double boost, bool any_term,
                                    const WhileLocked& while_locked = {},
                                    const WhileScanning& while_scanning = {});

}  // namespace bm::search
