// Statements of the settings and meta tables, all through the statement cache.
#include "store/settings_kv.h"

#include <charconv>

namespace bm::store {

namespace {

// Shared read for both tables. No row gives an empty optional, while a failed prepare or step
// comes back as an error, so callers can tell an absent key from a failed read.
Result<std::optional<std::string>> get_text(Connection& conn, std::string_view sql,
                                            std::string_view key) {
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return st->col_opt_text(0);
}

// Shared write for both tables; the statement passed in must take the key as ?1 and the value as
// ?2.
Status put_text(Connection& conn, std::string_view sql, std::string_view key,
                std::string_view value) {
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  st->bind(1, key).bind(2, value);
  return st->run();
}

}  // namespace

Result<std::optional<std::string>> settings_kv_get(Connection& conn, std::string_view key) {
  return get_text(conn, "SELECT v FROM settings WHERE k = ?1", key);
}

Status upsert_setting(Connection& conn, std::string_view key, std::string_view value) {
  // The conflict clause needs a unique constraint on k, or SQLite refuses to prepare the
  // statement.
  return put_text(conn,
                  "INSERT INTO settings(k,v) VALUES(?1,?2)\n"
                  "         ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                  key, value);
}

Result<std::optional<std::string>> meta_get(Connection& conn, std::string_view key) {
  return get_text(conn, "SELECT v FROM meta WHERE k = ?1", key);
}

std::optional<int64_t> parse_meta_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars accepts a leading minus but no plus, so the sign is taken off here and only a
  // minus is put back.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches both empty text and a sign standing alone.
  if (digits.empty()) return std::nullopt;
  // Stops a second sign from slipping through: "+-5" leaves "-5" here, which from_chars would
  // otherwise read as -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so the smallest value is in range.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(),
                                   value);
  // Digits alone can still overflow: "9223372036854775808" gives none, while the same digits after
  // a minus give the smallest int64_t.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

Result<std::optional<int64_t>> meta_get_i64(Connection& conn, std::string_view key) {
  auto text = meta_get(conn, key);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<int64_t>();
  return parse_meta_i64(**text);
}

Status meta_set(Connection& conn, std::string_view key, std::string_view value) {
  return put_text(conn,
                  "INSERT INTO meta(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                  key, value);
}

// std::to_string writes plain digits with at most a leading minus, a form parse_meta_i64 reads
// back exactly over the whole range.
Status meta_set_i64(Connection& conn, std::string_view key, int64_t value) {
  return meta_set(conn, key, std::to_string(value));
}

Status meta_delete(Connection& conn, std::string_view key) {
  auto st = conn.cached("DELETE FROM meta WHERE k = ?1");
  if (!st) return fail(st.error());
  st->bind(1, key);
  return st->run();
}

}  // namespace bm::store
