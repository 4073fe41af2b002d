// Clearing a source: every note only it brought in is purged, a note another
// watched folder also holds is handed to that folder's source, the source's
// sightings are forgotten and its cursor reset. The source row stays.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "library/purge.h"
#include "store/archive_db.h"
#include "store/document_detail.h"

namespace bm::settings {

// The notes of the source split in two: those to hand to another folder
// source (note id, new owner) and those to purge.
struct SourceNotesPartition {
  std::vector<std::pair<std::string, std::string>> rehome;
  std::vector<std::string> purge;
};

// A note goes to the first folder source other than `source_id` that covers
// one of its sightings (sightings oldest first, deepest folder first).
Result<SourceNotesPartition> partition_source_notes(store::Connection& conn, std::string_view source_id,
                                                    const std::vector<store::FolderRoot>& roots);

// Re-homes, forgets and purges in one transaction, then removes the media
// files nothing uses any more. The sample source ends switched off.
Result<library::DeleteReport> source_delete_notes(store::ArchiveDb& db, const std::filesystem::path& media,
                                                  std::string_view source_id);

}  // namespace bm::settings
