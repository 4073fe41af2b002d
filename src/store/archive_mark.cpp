// The archive's change markers.
#include "store/archive_mark.h"

#include <sqlite3.h>

#include "store/archive_db.h"

namespace bm::store {

Result<ArchiveMark> archive_mark(Connection& conn) {
  BM_TRY(auto data_version, conn.query_i64("PRAGMA data_version"));
  BM_TRY(auto schema_version, conn.query_i64("PRAGMA schema_version"));
  return ArchiveMark{conn.archive_changes(), data_version.value_or(0),
                     schema_version.value_or(0)};
}

Result<std::optional<FileMark>> file_mark(Connection& conn) {
  using Answer = std::optional<FileMark>;
  if (sqlite3_get_autocommit(conn.raw()) == 0) return Answer{};
  // First: its read brings the pager's view of the file up to date.
  BM_TRY(auto archive, archive_mark(conn));
  unsigned int file_version = 0;
  // A refused file control yields the same empty answer as an open transaction, not an error.
  if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_DATA_VERSION, &file_version) != SQLITE_OK)
    return Answer{};
  return Answer{FileMark{archive, static_cast<int64_t>(file_version)}};
}

bool reads_as_at(const FileMark& then, const FileMark& now) {
  if (then.archive == now.archive) return true;
  // Here only the row count may differ, as after a rolled-back write.
  return then.file_version == now.file_version && then.archive.data_version == now.archive.data_version &&
         then.archive.schema_version == now.archive.schema_version;
}

bool still_reads_as(FileMark& kept, const FileMark& now) {
  if (!reads_as_at(kept, now)) return false;
  // Say kept holds changes 10 and file version 5. A rollback moves changes to 13, matched by file
  // version; an empty commit then makes the version 6. Without this step both halves would differ
  // from the old mark, and that second look would return false.
  kept = now;
  return true;
}

}  // namespace bm::store
