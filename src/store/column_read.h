// Reading query columns by position with the storage-class rules of the
// row reader: a required column accepts only its own class, an optional one
// also null, and a mismatch is a database error naming the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_error.h"

namespace bm::store {

class Statement;

Result<std::string> column_text(const Statement& st, int i);
Result<std::optional<std::string>> column_opt_text(const Statement& st, int i);
Result<int64_t> column_i64(const Statement& st, int i);
Result<std::optional<int64_t>> column_opt_i64(const Statement& st, int i);

}  // namespace bm::store
