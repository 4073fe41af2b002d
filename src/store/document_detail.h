// A document together with the sending permissions that govern it: its own
// source's seven switches, narrowed by every watched folder that holds a copy
// of it. Also where a document was found on disk, which folders cover a
// path, and the tool server's per-document sharing check.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/documents.h"
#include "store/sources.h"

namespace bm::store {

class Connection;

struct DocumentAndSource {
  Document document;
  // The document's own source; for a folder note its seven sending
  // permissions are the AND across every covering folder source.
  Source source;
  // For a folder note, the sources whose switches those are: its own as
  // stored, then each other folder source covering a copy of it, once.
  // Empty for any other note.
  std::vector<Source> governing;
  // The names of the sources that have `allowed` off for this note, its own
  // first: whose switch a refusal is.
  std::vector<std::string> refusers(bool Source::*allowed) const;
};

struct DocumentLocationRow {
  std::string path;
  std::string source_id;  // the folder source that covered the path when seen
  int64_t seen_at = 0;
  bool operator==(const DocumentLocationRow&) const = default;
};

// A watched folder: its source and its path as configured (untrimmed).
struct FolderRoot {
  Source source;
  std::string path;
};

// What the tool server may show: an empty visible set shows nothing, an empty
// withheld set withholds nothing.
struct SharingScope {
  std::set<std::string, std::less<>> visible_source_ids;
  std::set<std::string, std::less<>> withheld_document_ids;
};

Result<DocumentAndSource> get_document_with_source(Connection& conn, std::string_view doc_id);
// Folder sources whose config holds a non-blank text "path", in path order
// (component by component, a path that ends first sorts first).
Result<std::vector<FolderRoot>> folder_source_roots(Connection& conn);
// The same, only the switched-on ones: the folders being watched.
Result<std::vector<FolderRoot>> watched_folder_roots(Connection& conn);
// Ordered by seen_at, then path.
Result<std::vector<DocumentLocationRow>> document_location_rows(Connection& conn,
                                                                std::string_view doc_id);
// Sources whose folder (trailing "/" removed, one "/" appended) is a byte
// prefix of the path, deepest folder first.
std::vector<Source> sources_covering_path(const std::vector<FolderRoot>& roots,
                                          std::string_view path);
// True only for a live document of a visible source, not withheld, whose
// effective permissions allow cloud answering. Any failure reads as false.
bool document_is_shared(const SharingScope& scope, Connection& conn, std::string_view doc_id,
                        std::string_view source_id);

}  // namespace bm::store
