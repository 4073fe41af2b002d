// The Settings record in the archive: loading (defaults when missing or
// unreadable) and the one routine every writer of the record goes through.
#pragma once

#include <functional>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/settings.h"

namespace bm::store {

inline constexpr const char* kSettingsKey = "settings";
// Where a stored record that could not be read is kept before it is replaced.
inline constexpr const char* kUnreadableSettingsKey = "settings.unreadable";

// The stored record; defaults when the key has no row or its text cannot be
// read (nothing is written, nothing logged). Only a database failure is an
// error. The caller holds the archive lock.
Result<Settings> load_settings(Connection& conn);

// Writes the whole record. When the stored text is unreadable, it is first
// copied to "settings.unreadable" and a warning is logged, so replacing it
// never silently loses the user's old preferences. The caller holds the lock.
Status save_settings(Connection& conn, const Settings& settings);

// Load, change, save under the caller's lock: the way a preference changes.
Result<Settings> change_settings(Connection& conn, const std::function<void(Settings&)>& change);

}  // namespace bm::store
