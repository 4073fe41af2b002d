// Positional column reads with storage-class checks.
#include "store/column_read.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "store/archive_db.h"

namespace bm::store {

namespace {

// Storage class names by SQLite's type codes (1 to 5).
constexpr const char* kClassNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};

// Success when the column holds `wanted` (or null, when allowed).
Status checked(const Statement& st, int i, int wanted, bool allow_null) {
  // The range test comes first because SQLite leaves the result undefined for a column index out
  // of range.
  if (i < 0 || i >= st.column_count())
    return fail(AppError::db(fmt::format("invalid column index: {}", i)));
  // Asked before the value is read, since SQLite's accessors convert silently (the text "abc" read
  // as an integer gives 0) and the reported type is undefined after a conversion. Text in column 2
  // of the authored note query yields "invalid column type Text at index: 2, name:
  // format_version".
  int type = sqlite3_column_type(st.raw(), i);
  if (type == wanted || (allow_null && type == SQLITE_NULL)) return {};
  return fail(AppError::db(fmt::format("invalid column type {} at index: {}, name: {}",
                                       kClassNames[type >= 1 && type <= 5 ? type : 0], i,
                                       st.col_name(i))));
}

}  // namespace

Result<std::string> column_text(const Statement& st, int i) {
  BM_TRY_STATUS(checked(st, i, SQLITE_TEXT, false));
  return st.col_text(i);
}

Result<std::optional<std::string>> column_opt_text(const Statement& st, int i) {
  BM_TRY_STATUS(checked(st, i, SQLITE_TEXT, true));
  return st.col_opt_text(i);
}

// A whole number stored as a real, such as 3.0, is refused too; nothing is rounded or converted.
Result<int64_t> column_i64(const Statement& st, int i) {
  BM_TRY_STATUS(checked(st, i, SQLITE_INTEGER, false));
  return st.col_i64(i);
}

Result<std::optional<int64_t>> column_opt_i64(const Statement& st, int i) {
  BM_TRY_STATUS(checked(st, i, SQLITE_INTEGER, true));
  return st.col_opt_i64(i);
}

}  // namespace bm::store
