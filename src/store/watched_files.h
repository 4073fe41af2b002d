// What the archive knows about the files a folder walk meets: which ones the
// program wrote (an export rule's files and the copies it let go of; they
// are copies of notes, not new notes), and when a source last saw a file at
// a path. Read in short pages so that a walk of a large folder never holds
// the archive lock for long.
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

// A file the program wrote into a folder.
struct WrittenFile {
  std::string path;  // as written: the destination folder as named, joined with the file's name
  // Lower-case hex SHA-256 of what was written, for a file no rule owns: it
  // is the program's while it still holds that. None for a rule's own file,
  // which is the rule's whatever it holds until the rule lets it go.
  std::optional<std::string> content_sha256;
  bool operator==(const WrittenFile&) const = default;
};

// Up to `limit` files that export rules wrote and still own (unskipped
// ledger rows), in path order, after `after` (from the start when empty).
// Fails with Db.
Result<std::vector<WrittenFile>> rule_written_paths_after(Connection& conn, std::string_view after, int limit);
// The same for the files no rule owns (`written_files`), each with its hash.
Result<std::vector<WrittenFile>> let_go_files_after(Connection& conn, std::string_view after, int limit);
// Remembers files written that no rule owns (a one-off export's), replacing
// what was known of the same paths. Fails with Db.
Status remember_written_files(Connection& conn, std::span<const WrittenFile> files);

// For each of `paths`, in order, when `source_id` last recorded a note found
// there (`document_locations.seen_at`), or none when it never did. Fails with
// Db.
Result<std::vector<std::optional<int64_t>>> source_sightings(Connection& conn, std::string_view source_id,
                                                             std::span<const std::string> paths);

}  // namespace bm::store
