// Reading query rows by column name or position with the storage-class rules
// the records share: a required column accepts only its own class, an
// optional one null or its class, and a mismatch fails the row with a
// database error naming the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::store {

class RowReader {
 public:
  // Indexes the statement's column names once; read each row after step().
  explicit RowReader(const Statement& st);

  bool has(std::string_view column) const { return index(column) >= 0; }

  Result<std::string> text(std::string_view column) const;
  Result<int64_t> i64(std::string_view column) const;
  Result<std::optional<std::string>> opt_text(std::string_view column) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view column) const;
  // A real or an integer (converted); null is none; text or bytes fail.
  Result<std::optional<double>> opt_number(std::string_view column) const;
  // The text of a TEXT column, none for any other class or a missing column.
  std::optional<std::string> text_or_none(std::string_view column) const;

 private:
  int index(std::string_view column) const;
  Result<int> column_of_class(std::string_view column, int wanted, bool allow_null) const;

  const Statement& st_;
  std::vector<std::pair<std::string, int>> names_;
};

// The same rules for a column given by its position.
Result<std::string> column_text(const Statement& st, int i);
Result<std::optional<std::string>> column_opt_text(const Statement& st, int i);
Result<int64_t> column_i64(const Statement& st, int i);
Result<std::optional<int64_t>> column_opt_i64(const Statement& st, int i);

// Steps a bound statement to its end, reading each row with `read` (which
// returns a Result); the first row that fails to read ends it, no partial list.
template <typename Read>
auto collect_rows(Statement& st, Read read)
    -> Result<std::vector<typename decltype(read(st))::value_type>> {
  std::vector<typename decltype(read(st))::value_type> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    BM_TRY(auto item, read(st));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace bm::store
