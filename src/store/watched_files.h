// What the archive knows about the files a folder walk meets: which ones an
// export rule wrote (they are the rule's copies of notes, not new notes), and
// when a source last saw a file at a path. Read in short pages so that a walk
// of a large folder never holds the archive lock for long.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::store {

// Up to `limit` paths of files that export rules wrote and still own
// (unskipped ledger rows), in path order, after `after` (from the start when
// empty). Fails with Db.
Result<std::vector<std::string>> rule_written_paths_after(Connection& conn, std::string_view after,
                                                           int limit);

// For each of `paths`, in order, when `source_id` last recorded a note found
// there (`document_locations.seen_at`), or none when it never did. Fails with
// Db.
Result<std::vector<std::optional<int64_t>>> source_sightings(Connection& conn, std::string_view source_id,
                                                             std::span<const std::string> paths);

}  // namespace bm::store
