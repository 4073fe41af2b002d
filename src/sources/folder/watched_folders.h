// Watched folders: a local-folder source per folder on disk whose `enabled`
// flag means "watched". Starting and stopping to watch one, listing them,
// where on disk a note was found, and forgetting the sightings under a
// folder. Stopping never removes notes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "ingest/source_registry.h"
#include "store/archive_db.h"

namespace bm::settings {

// The id of the switched-on source that watches the folder, made when it is
// missing (keyed by the canonical path, so a path through a link finds the
// same source). A source that was paused comes back with its cursor cleared
// so that the folder is read from the start. NotFound "no such folder: {}"
// when no directory is there; Msg when its canonical path is not UTF-8.
Result<std::string> ensure_folder_source(store::ArchiveDb& db, std::string_view path);

// Removes the `document_locations` rows under `root` (component-wise: the
// root with one trailing "/") except those that one of `other_roots` also
// covers; answers how many went. Runs in the caller's hold of the lock.
Result<int64_t> forget_under(store::Connection& conn, std::string_view root,
                             std::span<const std::string> other_roots);

// "~" for home itself, "~/rest" below it, anything else unchanged; an empty
// home (or one of slashes only) changes nothing.
std::string home_display_path(std::string_view path, std::string_view home);
// $HOME when it is set and valid UTF-8, else empty.
std::string home_from_env();

// ensure_folder_source, then a sync of it; the job id.
Result<std::string> import_folder(ingest::SourceRegistry& registry, std::string_view path);
// [{path, displayPath, present}] of the watched folders, or of every folder
// source when `include_paused`.
Result<Json> import_folders_list(store::ArchiveDb& db, bool include_paused, std::string_view home);
// [{path, displayPath, folders, present}] of where the note was seen.
Result<Json> document_locations(store::ArchiveDb& db, std::string_view doc_id, std::string_view home);
// Pauses the folder's source (found by the canonical path when the folder is
// there, as listed otherwise) and forgets its sightings; a folder that is not
// watched is left alone.
Status import_folder_forget(store::ArchiveDb& db, std::string_view path);

}  // namespace bm::settings
