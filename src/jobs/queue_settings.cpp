// Reading autoSync, syncIntervalMinutes and embedProvider from the stored
// settings record.
#include "jobs/queue_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "store/settings_kv.h"

namespace bm::jobs {

// Reads the queue's three settings from the JSON record stored under "settings", starting from the
// defaults in QueueSettings and replacing those the record gives. Without a record the defaults
// are returned; a malformed one is an error.
Result<QueueSettings> load_queue_settings(store::Connection& conn) {
  QueueSettings s;
  BM_TRY(auto text, store::settings_kv_get(conn, "settings"));
  if (!text) return s;
  BM_TRY(Json record, parse_json_strict(*text, {.all_duplicates_keep_last = true}));
  if (!record.is_object())
    return fail(AppError::json(
        fmt::format("invalid type: {}, expected struct Settings", json_type_phrase(record))));
  auto member = [&](const char* key) -> const Json* {
    auto it = record.find(key);
    // A null member counts as missing, so its default stays.
    return it == record.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = member("autoSync")) {
    // A value of the wrong type fails the whole load.
    BM_TRY(s.auto_sync, json_to_bool(*v));
  }
  if (const Json* v = member("syncIntervalMinutes")) {
    BM_TRY(s.sync_interval_minutes, json_to_i64(*v));
  }
  if (const Json* v = member("embedProvider")) {
    BM_TRY(s.embed_provider, json_to_string(*v));
  }
  return s;
}

// Limits the interval to between 5 minutes and a day: 1 becomes 5 and gives 300000.
int64_t sync_interval_ms(int64_t minutes) { return std::clamp<int64_t>(minutes, 5, 1440) * 60000; }

}  // namespace bm::jobs
