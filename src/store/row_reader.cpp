// Column lookup by name or position and storage-class checks over SQLite's
// column types.
#include "store/row_reader.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "store/archive_db.h"

namespace bm::store {

namespace {

// Reads typed values from the current row of a statement, checking the storage class SQLite
// reports before fetching the value. RowReader copies the column names and positions once, then
// resolves names to positions on each read. The free functions at the end take a position directly
// and check its range instead. Both paths share check_class and its error text, so a mismatch
// reads the same either way. The statement must outlive the RowReader, which keeps a reference to
// it.
const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

AppError wrong_class(int type, int i, std::string_view column) {
  return AppError::db(
      fmt::format("invalid column type {} at index: {}, name: {}", class_name(type), i, column));
}

// Success when column i holds `wanted` (or null, when allowed).
Status check_class(const Statement& st, int i, std::string_view column, int wanted,
                   bool allow_null) {
  // This is the class of the value in the current row, not the column's declared type, so it can
  // differ from row to row. It is asked before the value is fetched, since SQLite leaves it
  // undefined after a type conversion.
  int type = sqlite3_column_type(st.raw(), i);
  if (type == wanted || (allow_null && type == SQLITE_NULL)) return {};
  return fail(wrong_class(type, i, column));
}

// The column at position i when it exists and holds `wanted` (or null).
Status check_position(const Statement& st, int i, int wanted, bool allow_null) {
  // SQLite's result for a column index out of range is undefined, so the range is tested before
  // check_class.
  if (i < 0 || i >= st.column_count())
    return fail(AppError::db(fmt::format("invalid column index: {}", i)));
  return check_class(st, i, st.col_name(i), wanted, allow_null);
}

}  // namespace

RowReader::RowReader(const Statement& st) : st_(st) {
  int n = st.column_count();
  names_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) names_.emplace_back(st.col_name(i), i);
}

int RowReader::index(std::string_view column) const {
  // The match is exact and case-sensitive, and the first of two equal names wins: with "id" at
  // positions 0 and 3, the answer is 0.
  for (const auto& [name, i] : names_)
    if (name == column) return i;
  return -1;
}

Result<int> RowReader::column_of_class(std::string_view column, int wanted,
                                       bool allow_null) const {
  int i = index(column);
  // Turns the -1 of a missing name into an error before it can reach SQLite as an index.
  if (i < 0) return fail(AppError::db(fmt::format("invalid column name: {}", column)));
  BM_TRY_STATUS(check_class(st_, i, column, wanted, allow_null));
  return i;
}

Result<std::string> RowReader::text(std::string_view column) const {
  // Without the class check SQLite would convert silently, giving an integer 7 as the text "7".
  BM_TRY(int i, column_of_class(column, SQLITE_TEXT, false));
  return st_.col_text(i);
}

Result<int64_t> RowReader::i64(std::string_view column) const {
  BM_TRY(int i, column_of_class(column, SQLITE_INTEGER, false));
  return st_.col_i64(i);
}

Result<std::optional<std::string>> RowReader::opt_text(std::string_view column) const {
  BM_TRY(int i, column_of_class(column, SQLITE_TEXT, true));
  return st_.col_opt_text(i);
}

Result<std::optional<int64_t>> RowReader::opt_i64(std::string_view column) const {
  BM_TRY(int i, column_of_class(column, SQLITE_INTEGER, true));
  return st_.col_opt_i64(i);
}

Result<std::optional<double>> RowReader::opt_number(std::string_view column) const {
  int i = index(column);
  if (i < 0) return fail(AppError::db(fmt::format("invalid column name: {}", column)));
  // Two classes are accepted here, so column_of_class, which takes a single one, does not fit. A
  // stored integer 3 comes back as 3.0.
  int type = sqlite3_column_type(st_.raw(), i);
  if (type == SQLITE_NULL) return std::optional<double>();
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return std::optional<double>(st_.col_f64(i));
  return fail(wrong_class(type, i, column));
}

std::optional<std::string> RowReader::text_or_none(std::string_view column) const {
  int i = index(column);
  // The missing-column test comes first, so -1 is not passed to SQLite. A null gives none here as
  // well.
  if (i < 0 || sqlite3_column_type(st_.raw(), i) != SQLITE_TEXT) return std::nullopt;
  return st_.col_text(i);
}

Result<std::string> column_text(const Statement& st, int i) {
  BM_TRY_STATUS(check_position(st, i, SQLITE_TEXT, false));
  return st.col_text(i);
}

Result<std::optional<std::string>> column_opt_text(const Statement& st, int i) {
  BM_TRY_STATUS(check_position(st, i, SQLITE_TEXT, true));
  return st.col_opt_text(i);
}

Result<int64_t> column_i64(const Statement& st, int i) {
  BM_TRY_STATUS(check_position(st, i, SQLITE_INTEGER, false));
  return st.col_i64(i);
}

Result<std::optional<int64_t>> column_opt_i64(const Statement& st, int i) {
  BM_TRY_STATUS(check_position(st, i, SQLITE_INTEGER, true));
  return st.col_opt_i64(i);
}

}  // namespace bm::store
