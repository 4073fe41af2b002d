// Loading and saving the Settings record through the settings table.
#include "store/settings_store.h"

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

Status save_settings(Connection& conn, const Settings& settings) {
  auto stored = settings_kv_get(conn, kSettingsKey);
  if (!stored) return fail(stored.error());
  if (*stored && !parse_settings(**stored)) {
    if (auto kept = upsert_setting(conn, kUnreadableSettingsKey, **stored); !kept) return kept;
    // The text itself is not logged: it may hold the user's own words.
    bm::log::get("brindlemoor.store")
        ->warn("stored settings could not be read; the old text is kept under {} and replaced",
               kUnreadableSettingsKey);
  }
  return upsert_setting(conn, kSettingsKey, serialize_settings(settings));
}

Result<int> remove_stored_credentials(Connection& conn) {
  BM_TRY(auto text, settings_kv_get(conn, kSettingsKey));
  if (!text) return 0;
  auto settings = parse_settings(*text);
  if (!settings) return 0;
  int changed = 0;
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
  if (changed == 0) return 0;
  // The freed bytes of the old text are wiped, whatever this SQLite's
  // default; the connection's own setting comes back after.
  BM_TRY(auto was, conn.query_i64("PRAGMA secure_delete"));
  BM_TRY_STATUS(conn.exec("PRAGMA secure_delete = ON"));
  auto saved = upsert_setting(conn, kSettingsKey, serialize_settings(*settings));
  BM_TRY_STATUS(conn.exec(fmt::format("PRAGMA secure_delete = {}", was.value_or(0))));
  BM_TRY_STATUS(std::move(saved));
  // The log's older frames still hold the page as it was.
  BM_TRY_STATUS(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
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
