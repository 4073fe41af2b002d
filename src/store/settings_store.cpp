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

Status save_settings(Connection& conn, const Settings& settings) {
  auto stored = settings_kv_get(conn, kSettingsKey);
  if (!stored) return fail(stored.error());
  const std::string text = serialize_settings(settings);
  if (!*stored || parse_settings(**stored)) return upsert_setting(conn, kSettingsKey, text);

  // Kept for the user, but without a password an older build let into an
  // address: the text is cleaned as text, since it cannot be read.
  int cleaned = 0;
  const std::string kept = endpoints::without_credentials_in_json(**stored, &cleaned);
  auto keep_and_replace = [&]() -> Status {
    BM_TRY_STATUS(upsert_setting(conn, kUnreadableSettingsKey, kept));
    return upsert_setting(conn, kSettingsKey, text);
  };
  BM_TRY_STATUS(cleaned == 0 ? keep_and_replace() : write_wiped(conn, keep_and_replace));
  // The text itself is not logged: it may hold the user's own words.
  bm::log::get("brindlemoor.store")
      ->warn("stored settings could not be read; the old text is kept under {} and replaced",
             kUnreadableSettingsKey);
  return {};
}

Result<int> remove_stored_credentials(Connection& conn) {
  std::vector<std::pair<const char*, std::string>> rewrites;
  int changed = 0;
  // A record this build cannot read, and the copy of one that an earlier
  // save kept aside, are cleaned as text.
  auto clean_as_text = [&](const char* key, const std::string& raw) {
    int values = 0;
    std::string clean = endpoints::without_credentials_in_json(raw, &values);
    if (values == 0) return;
    changed += values;
    rewrites.emplace_back(key, std::move(clean));
  };
  BM_TRY(auto text, settings_kv_get(conn, kSettingsKey));
  if (text) {
    if (auto settings = parse_settings(*text)) {
      auto strip = [&changed](std::string& address) {
        std::string clean = endpoints::without_credentials(address);
        if (clean == address) return;
        address = std::move(clean);
        ++changed;
      };
      for (ModelEndpoint& e : settings->model_endpoints) {
        strip(e.base_url);
        if (e.speech) strip(e.speech->base_url);
        if (e.embedding) strip(e.embedding->base_url);
      }
      if (changed > 0) rewrites.emplace_back(kSettingsKey, serialize_settings(*settings));
    } else {
      clean_as_text(kSettingsKey, *text);
    }
  }
  BM_TRY(auto aside, settings_kv_get(conn, kUnreadableSettingsKey));
  if (aside) clean_as_text(kUnreadableSettingsKey, *aside);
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
