// The two key-value tables of the archive: `settings` (the user's preference
// records, source layer) and `meta` (derived values, index layer). These
// operations are the only readers and writers of both. Each takes the
// connection its caller holds locked and fails only with Db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::store {

// The stored text of a `settings` key, or none when the key has no row.
Result<std::optional<std::string>> settings_kv_get(Connection& conn, std::string_view key);
// Inserts the key or replaces its value in place.
Status upsert_setting(Connection& conn, std::string_view key, std::string_view value);

Result<std::optional<std::string>> meta_get(Connection& conn, std::string_view key);
// meta_get read as a signed 64-bit decimal (optional sign, digits only);
// anything else, like a missing key, is none.
Result<std::optional<int64_t>> meta_get_i64(Connection& conn, std::string_view key);
Status meta_set(Connection& conn, std::string_view key, std::string_view value);
Status meta_set_i64(Connection& conn, std::string_view key, int64_t value);
// Removes the key; a key without a row is not an error.
Status meta_delete(Connection& conn, std::string_view key);

// The integer reading of meta_get_i64, on its own.
std::optional<int64_t> parse_meta_i64(std::string_view text);

}  // namespace bm::store
