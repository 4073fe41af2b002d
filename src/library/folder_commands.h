// The folder commands of the library view: list, create, rename, trash and
// restore folders; file, locate and unfile a note. Each takes the archive,
// holds its lock for the whole body, runs every write in one transaction and
// answers the JSON the front end receives.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "store/archive_db.h"

namespace bm::library {

// List of Folder; trashed folders only with include_deleted.
Result<Json> folders_list(store::ArchiveDb& db, bool include_deleted);
// The new Folder (documentCount 0).
Result<Json> folder_create(store::ArchiveDb& db, const std::string& name,
                           const std::optional<std::string>& parent_id);
// null. The built-in clips folder is refused; a missing or trashed folder is
// NotFound; a name a live sibling holds is the database's refusal.
Result<Json> folder_rename(store::ArchiveDb& db, const std::string& folder_id,
                           const std::string& name);
// null. Refused for the clips folder and for a folder with live subfolders.
Result<Json> folder_trash(store::ArchiveDb& db, const std::string& folder_id);
// null.
Result<Json> folder_restore(store::ArchiveDb& db, const std::string& folder_id);
// null. Moves the document when it was filed elsewhere.
Result<Json> document_file(store::ArchiveDb& db, const std::string& doc_id,
                           const std::string& folder_id);
// The Folder the document is filed in (documentCount 0), or null.
Result<Json> document_folder(store::ArchiveDb& db, const std::string& doc_id);
// null, whether or not the document was filed.
Result<Json> document_unfile(store::ArchiveDb& db, const std::string& doc_id);

}  // namespace bm::library
