// Loading and saving the Settings record through the settings table.
#include "store/settings_store.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "store/endpoints.h"
#include "store/settings_kv.h"

namespace bm::store {

Result<Settings> load_settings(Connection& conn) {
  auto text = settings_kv_get(conn, kSettingsKey);
  if (!text) return fail(text.error());
  if (!*text) return default_settings();
  auto parsed = parse_settings(**text);
  if (!parsed) return default_settings();
  return *parsed;
}

namespace {

// Writes with the freed bytes of the old text wiped, whatever this SQLite's
// default (the connection's own setting comes back after), then empties the
// write-ahead log, whose older frames still hold the pages as they were.
// Inside a caller's transaction the log cannot be emptied yet; it is at the
// next checkpoint.
Status write_wiped(Connection& conn, const std::function<Status()>& writes) {
  BM_TRY(auto was, conn.query_i64("PRAGMA secure_delete"));
  BM_TRY_STATUS(conn.exec("PRAGMA secure_delete = ON"));
  auto written = writes();
  BM_TRY_STATUS(conn.exec(fmt::format("PRAGMA secure_delete = {}", was.value_or(0))));
  BM_TRY_STATUS(std::move(written));
  if (sqlite3_get_autocommit(conn.raw()) == 0) return {};
  return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

namespace {

// A stored text without any username and password of an address in it,
// however the text is shaped. A record that reads keeps reading: where the
// cleaned text would not (two keys alike once cleaned), the record is
// written out afresh and cleaned as that.
std::string clean_stored_text(const std::string& raw, bool is_record, int* cleaned) {
  std::string clean = endpoints::without_credentials_in_text(raw, cleaned);
  if (!is_record || *cleaned == 0 || parse_settings(clean)) return clean;
  auto record = parse_settings(raw);
  if (!record) return clean;
  int again = 0;
  return endpoints::without_credentials_in_text(serialize_settings(*record), &again);
}

}  // namespace

Status save_settings(Connection& conn, const Settings& settings) {
  auto stored = settings_kv_get(conn, kSettingsKey);
  if (!stored) return fail(stored.error());
  // What is written holds no address's username or password either, in
  // whatever text the record carries one (a card's key, a tag).
  int in_new = 0;
  const std::string text = clean_stored_text(serialize_settings(settings), true, &in_new);
  int in_old = 0;
  if (*stored) (void)endpoints::without_credentials_in_text(**stored, &in_old);
  // The old bytes are wiped when they held a password.
  auto write = [&](const std::function<Status()>& writes) {
    return in_old == 0 ? writes() : write_wiped(conn, writes);
  };
  if (!*stored || parse_settings(**stored))
    return write([&]() -> Status { return upsert_setting(conn, kSettingsKey, text); });

  // Kept for the user, but without a password an older build let into an
  // address: the text is cleaned as text, since it cannot be read.
  int cleaned = 0;
  const std::string kept = clean_stored_text(**stored, false, &cleaned);
  BM_TRY_STATUS(write([&]() -> Status {
    BM_TRY_STATUS(upsert_setting(conn, kUnreadableSettingsKey, kept));
    return upsert_setting(conn, kSettingsKey, text);
  }));
  // The text itself is not logged: it may hold the user's own words.
  bm::log::get("brindlemoor.store")
      ->warn("stored settings could not be read; the old text is kept under {} and replaced",
             kUnreadableSettingsKey);
  return {};
}

Result<int> remove_stored_credentials(Connection& conn) {
  std::vector<std::pair<const char*, std::string>> rewrites;
  int changed = 0;
  // Both texts are cleaned as text, whether they read as a record or not,
  // so no shape of text keeps an address's password.
  for (const char* key : {kSettingsKey, kUnreadableSettingsKey}) {
    BM_TRY(auto raw, settings_kv_get(conn, key));
    if (!raw) continue;
    int values = 0;
    std::string clean = clean_stored_text(*raw, key == kSettingsKey, &values);
    if (values == 0) continue;
    changed += values;
    rewrites.emplace_back(key, std::move(clean));
  }
  if (rewrites.empty()) return 0;
  BM_TRY_STATUS(write_wiped(conn, [&]() -> Status {
    for (const auto& [key, value] : rewrites) BM_TRY_STATUS(upsert_setting(conn, key, value));
    return {};
  }));
  bm::log::get("brindlemoor.store")
      ->info("took the username and password out of stored model server addresses addresses={}", changed);
  return changed;
}

Result<Settings> change_settings(Connection& conn, const std::function<void(Settings&)>& change) {
  auto settings = load_settings(conn);
  if (!settings) return settings;
  change(*settings);
  if (auto ok = save_settings(conn, *settings); !ok) return fail(ok.error());
  return settings;
}

}  // namespace bm::store
