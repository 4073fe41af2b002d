// The few preferences the queue reads, loaded afresh from the stored
// "settings" record each time; a missing record or key takes its default.
#pragma once

#include <cstdint>
#include <string>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::jobs {

struct QueueSettings {
  bool auto_sync = false;
  int64_t sync_interval_minutes = 30;
  std::string embed_provider = "local";
};

// A record that is not a JSON object, or a key of the wrong type, is a Json
// error.
Result<QueueSettings> load_queue_settings(store::Connection& conn);

// syncIntervalMinutes clamped to 5..1440, in milliseconds.
int64_t sync_interval_ms(int64_t minutes);

}  // namespace bm::jobs
