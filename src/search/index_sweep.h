// One sweep of the index worker: finds live documents whose chunks no longer
// match their lines and re-indexes up to eight of them, each under its own
// hold of the archive lock. The worker loop that repeats it lives with the
// other worker loops.
#pragma once

#include "core/app_error.h"
#include "search/chunker_slot.h"
#include "store/archive_db.h"

namespace bm::search {

inline constexpr int kIndexSweepSize = 8;

// True when documents were found and all of them re-indexed; false when there
// was nothing to do (or no chunker is installed). The first failure ends the
// sweep; the documents after it wait for the next one.
Result<bool> run_index_sweep(store::ArchiveDb& archive, const ChunkerSlot& slot);

}  // namespace bm::search
