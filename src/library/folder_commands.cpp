// Folder commands over the folders repository. Messages are the sentences the
// user sees; a failure rolls the transaction back, leaving the archive as it
// was.
#include "library/folder_commands.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "library/folder_names.h"
#include "library/in_transaction.h"
#include "store/folders.h"

namespace bm::library {

namespace {

using store::Connection;

// Binds the arguments in order to ?1, ?2 and so on, so their order at the call must follow the
// numbers in the SQL. A number used twice, such as ?5 in the insert of folder_create, takes one
// argument.
Status run_write(Connection& conn, std::string_view sql, auto&&... args) {
  BM_TRY(auto st, conn.cached(sql));
  st.bind_all(args...);
  return st.run();
}

// Expects SQL whose only parameter is the id and whose first column is the number. An id that
// matches nothing counts as 0, so callers cannot tell an unknown folder from a trashed one.
Result<int64_t> count(Connection& conn, std::string_view sql, std::string_view id) {
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, id);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

}  // namespace

Result<Json> folders_list(store::ArchiveDb& db, bool include_deleted) {
  auto conn = db.read();
  BM_TRY(auto folders, store::list_folders(*conn, include_deleted));
  Json out = Json::array();
  for (const auto& f : folders) out.push_back(store::folder_to_json(f));
  return out;
}

Result<Json> folder_create(store::ArchiveDb& db, const std::string& name,
                           const std::optional<std::string>& parent_id) {
  // The parent check, the insert and the reading back share one transaction, so a failure in any
  // of them leaves no new folder behind.
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    BM_TRY(FolderName folder_name, normalize_folder_name(name));
    // Without a parent the check is skipped and parent_id is bound as absent, which makes a
    // top-level folder.
    if (parent_id) {
      BM_TRY(int64_t live, count(conn, "SELECT count(*) FROM folders WHERE id=?1 AND deleted_at IS NULL",
                                 *parent_id));
      if (live == 0) return fail(AppError::msg("Choose an available parent folder."));
    }
    std::string id = uuid_v4();
    int64_t now = unix_millis_now();
    auto inserted = run_write(conn,
                              "INSERT INTO folders(id,parent_id,name,normalized_name,created_at,"
                              "updated_at) VALUES(?1,?2,?3,?4,?5,?5)",
                              id, parent_id, folder_name.name, folder_name.normalized, now);
    if (!inserted) {
      // SQLite names the broken constraint in its message text, so a name clash is told from other
      // database errors by the word UNIQUE. Anything else is passed on unchanged.
      if (inserted.error().is(ErrorKind::Db) &&
          inserted.error().text().find("UNIQUE") != std::string::npos)
        return fail(AppError::msg("A folder with that name already exists here."));
      return fail(inserted.error());
    }
    // Reads the folder back through the repository, so the answer has the same form as an entry of
    // folders_list. The list covers live folders only, which the new one is.
    BM_TRY(auto folders, store::list_folders(conn, false));
    for (const auto& f : folders)
      if (f.id == id) return store::folder_to_json(f);
    return fail(AppError::not_found(fmt::format("folder {}", id)));
  });
}

Result<Json> folder_rename(store::ArchiveDb& db, const std::string& folder_id,
                           const std::string& name) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    // Tested before the name is looked at, so this folder gets the same refusal whatever name is
    // given.
    if (folder_id == store::kClipsFolderId)
      return fail(AppError::msg("The Rizaz folder is part of quick capture and cannot be renamed."));
    BM_TRY(FolderName folder_name, normalize_folder_name(name));
    BM_TRY_STATUS(run_write(conn,
                            "UPDATE folders SET name=?2,normalized_name=?3,updated_at=?4 "
                            "WHERE id=?1 AND deleted_at IS NULL",
                            folder_id, folder_name.name, folder_name.normalized,
                            unix_millis_now()));
    // SQLite counts the rows an UPDATE matched, even if the values stay the same. Renaming a
    // folder to its present name therefore succeeds, and 0 means that the id is unknown or the
    // folder is in the Trash.
    if (conn.changes() == 0) return fail(AppError::not_found(fmt::format("folder {}", folder_id)));
    return Json(nullptr);
  });
}

Result<Json> folder_trash(store::ArchiveDb& db, const std::string& folder_id) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    if (folder_id == store::kClipsFolderId)
      return fail(AppError::msg("The Rizaz folder cannot be deleted."));
    // Only live subfolders stand in the way; those already in the Trash are not counted. With one
    // live and two trashed children the count is 1, and the folder is kept.
    BM_TRY(int64_t children,
           count(conn, "SELECT count(*) FROM folders WHERE parent_id=?1 AND deleted_at IS NULL",
                 folder_id));
    if (children > 0)
      return fail(AppError::msg("Move or delete this folder's subfolders before deleting it."));
    // Marks the row and leaves the folder's links to its notes alone. The deleted_at condition
    // keeps the first deletion time when a trashed folder is trashed again; that call changes
    // nothing and still answers null.
    BM_TRY_STATUS(run_write(conn,
                            "UPDATE folders SET deleted_at=?2,updated_at=?2 "
                            "WHERE id=?1 AND deleted_at IS NULL",
                            folder_id, unix_millis_now()));
    return Json(nullptr);
  });
}

Result<Json> folder_restore(store::ArchiveDb& db, const std::string& folder_id) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    // An unknown id matches no row and answers null as well, since the row count is not checked.
    BM_TRY_STATUS(run_write(conn, "UPDATE folders SET deleted_at=NULL,updated_at=?2 WHERE id=?1",
                            folder_id, unix_millis_now()));
    return Json(nullptr);
  });
}

Result<Json> document_file(store::ArchiveDb& db, const std::string& doc_id,
                           const std::string& folder_id) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    BM_TRY_STATUS(store::file_document_in_folder(conn, doc_id, folder_id));
    return Json(nullptr);
  });
}

Result<Json> document_folder(store::ArchiveDb& db, const std::string& doc_id) {
  auto conn = db.read();
  BM_TRY(auto folder, store::document_folder_rows(*conn, doc_id));
  // A note that lies in no folder gives null, not an error.
  return folder ? store::folder_to_json(*folder) : Json(nullptr);
}

Result<Json> document_unfile(store::ArchiveDb& db, const std::string& doc_id) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    // Removes just the link, so the note and the folder both remain. Unfiling a note that has no
    // folder deletes nothing and succeeds.
    BM_TRY_STATUS(run_write(conn, "DELETE FROM folder_documents WHERE doc_id=?1", doc_id));
    return Json(nullptr);
  });
}

}  // namespace bm::library
