// The archive's change markers.
#include "store/archive_mark.h"

#include <sqlite3.h>

#include "store/archive_db.h"

namespace bm::store {

Result<ArchiveMark> archive_mark(Connection& conn) {
  BM_TRY(auto data_version, conn.query_i64("PRAGMA data_version"));
  BM_TRY(auto schema_version, conn.query_i64("PRAGMA schema_version"));
  return ArchiveMark{sqlite3_total_changes64(conn.raw()), data_version.value_or(0),
                     schema_version.value_or(0)};
}

}  // namespace bm::store
