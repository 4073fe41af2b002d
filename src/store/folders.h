// Folders of the library: the Folder record, the list with live document
// counts, the folder a document is filed in, and the filing step shared by
// the folder commands and export rules. A document is filed in at most one
// folder; trashed folders keep their rows and filings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bm::store {

class Connection;
class Statement;

// The built-in folder quick-capture clips are filed into.
inline constexpr std::string_view kClipsFolderId = "system-clips";

struct Folder {
  std::string id;
  std::optional<std::string> parent_id;
  std::optional<std::string> semantic_key;  // set only on built-in folders
  std::string name;
  int64_t document_count = 0;
  std::optional<int64_t> deleted_at;
  bool operator==(const Folder&) const = default;
};

// {id, parentId, semanticKey, name, documentCount, deletedAt}.
Json folder_to_json(const Folder& f);

// Columns in order: id, parent id, semantic key, name, count, deleted-at.
Result<Folder> folder_from_row(const Statement& st);

// Built-in folders first, then by name without regard to case; the count
// leaves out documents in the Trash. Trashed folders only when asked for.
Result<std::vector<Folder>> list_folders(Connection& conn, bool include_deleted);

// The folder the document is filed in (a trashed one too), with a count of
// 0; none when it is in no folder.
Result<std::optional<Folder>> document_folder_rows(Connection& conn, std::string_view doc_id);

// Files the document into a live folder, moving it out of any other one.
// NotFound "folder {id}" when the folder is missing or trashed.
Status file_document_in_folder(Connection& conn, std::string_view doc_id,
                               std::string_view folder_id);

}  // namespace bm::store
