// Dropped paths into the archive: a folder becomes a watched folder source
// with its first sync queued; a file is copied into the media store, recorded
// as a note of the built-in source "local-folder" and tagged by its kind. One
// bad path never ends the drop: it is counted, and the first problem kept.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/app_error.h"
#include "ingest/import_record.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::settings {

// The tag a dropped file gets by its kind: "Audio", "Documents" for a PDF,
// "Text" for any other document.
std::string_view import_tag_for(store::Modality modality);

// Where a drop works.
struct ImportPlaces {
  store::ArchiveDbPtr db;
  std::filesystem::path media_folder;
  // The helper program that reads RTF; empty: the program's own.
  std::filesystem::path helper;
};

// Handles every path in order. Fails only when the source "local-folder"
// cannot be read, or when a recorded note cannot be tagged (the paths after
// it are then left alone; what was recorded stays).
Result<ingest::ImportReport> import_paths(const ImportPlaces& places, std::span<const std::string> paths);

}  // namespace bm::settings
