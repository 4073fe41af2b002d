// Folder rows read and the one filing statement.
#include "store/folders.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "store/archive_db.h"
#include "store/row_reader.h"

namespace bm::store {

// Reads folders from the archive, turns them into JSON, and files documents. Both queries select
// the same six columns in the same order because folder_from_row reads them by position. Filing is
// a check of the target folder followed by one upsert, so a document's old filing is replaced
// rather than joined by a second one.
Json folder_to_json(const Folder& f) {
  Json o = Json::object();
  o["id"] = f.id;
  o["parentId"] = json_opt(f.parent_id);
  o["semanticKey"] = json_opt(f.semantic_key);
  o["name"] = f.name;
  o["documentCount"] = f.document_count;
  o["deletedAt"] = json_opt(f.deleted_at);
  return o;
}

// A query that uses this must keep the column order, and fill a column it has no value for.
Result<Folder> folder_from_row(const Statement& st) {
  Folder f;
  BM_TRY(f.id, column_text(st, 0));
  BM_TRY(f.parent_id, column_opt_text(st, 1));
  BM_TRY(f.semantic_key, column_opt_text(st, 2));
  BM_TRY(f.name, column_text(st, 3));
  BM_TRY(f.document_count, column_i64(st, 4));
  BM_TRY(f.deleted_at, column_opt_i64(st, 5));
  return f;
}

Result<std::vector<Folder>> list_folders(Connection& conn, bool include_deleted) {
  // The count is a subquery rather than a join in the outer query, so a folder with no documents
  // still gets a row, with 0. In the ordering, "semantic_key IS NULL" is 0 for built-in folders
  // and 1 for the others, which puts the built-in ones first.
  BM_TRY(auto st, conn.cached(
                      "SELECT f.id,f.parent_id,f.semantic_key,f.name,\n"
                      "      (SELECT count(*) FROM folder_documents fd JOIN documents d ON "
                      "d.id=fd.doc_id WHERE fd.folder_id=f.id AND d.deleted_at IS NULL),"
                      "f.deleted_at\n"
                      "      FROM folders f WHERE (?1 OR f.deleted_at IS NULL) "
                      "ORDER BY f.semantic_key IS NULL, f.name COLLATE NOCASE"));
  st.bind(1, include_deleted);
  return collect_rows(st, folder_from_row);
}

Result<std::optional<Folder>> document_folder_rows(Connection& conn, std::string_view doc_id) {
  // The constant 0 stands in the count's place so that deleted_at stays at position 5.
  BM_TRY(auto st, conn.cached(
                      "SELECT f.id,f.parent_id,f.semantic_key,f.name,0,f.deleted_at\n"
                      "      FROM folders f JOIN folder_documents fd ON fd.folder_id=f.id\n"
                      "      WHERE fd.doc_id=?1"));
  st.bind(1, doc_id);
  BM_TRY(bool row, st.step());
  // No row means the document is in no folder, which is a normal answer and not an error.
  if (!row) return std::optional<Folder>();
  BM_TRY(auto folder, folder_from_row(st));
  return std::optional<Folder>(std::move(folder));
}

Status file_document_in_folder(Connection& conn, std::string_view doc_id,
                               std::string_view folder_id) {
  {
    BM_TRY(auto st, conn.cached("SELECT count(*) FROM folders WHERE id=?1 AND deleted_at IS NULL"));
    st.bind(1, folder_id);
    BM_TRY(bool row, st.step());
    // count(*) yields a row even when nothing matches, so it is the zero that tells of a missing
    // or trashed folder.
    if (!row || st.col_i64(0) == 0)
      return fail(AppError::not_found(fmt::format("folder {}", folder_id)));
  }
  // The conflict target needs a unique constraint on doc_id, which is also what keeps a document
  // in one folder. Filing again into the same folder changes only added_at.
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO folder_documents(folder_id,doc_id,added_at) VALUES(?1,?2,?3) "
                      "ON CONFLICT(doc_id) DO UPDATE SET folder_id=excluded.folder_id,"
                      "added_at=excluded.added_at"));
  st.bind_all(folder_id, doc_id, unix_millis_now());
  return st.run();
}

}  // namespace bm::store
