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
// never silently loses the user's old preferences. Neither text written holds
// a username or password of an address, whatever holds it (a server's
// address, a card's key, a tag); old bytes that held one are wiped as
// remove_stored_credentials does. The caller holds the lock.
Status save_settings(Connection& conn, const Settings& settings);

// Takes the username and password out of every address in the stored
// record and in "settings.unreadable", as an older build let them in, and
// empties the write-ahead log, whose older frames hold the old text, so the
// password is left nowhere in the archive or its log (backups an earlier
// upgrade took are the user's restore points and stay as they are). Both
// texts are cleaned as text (endpoints::without_credentials_in_text), so a
// record of any shape, read or not, loses them, and is otherwise kept byte
// for byte. Answers how many addresses changed.
// The caller holds the lock and no other connection is open (the archive's open).
Result<int> remove_stored_credentials(Connection& conn);

// Load, change, save under the caller's lock: the way a preference changes.
Result<Settings> change_settings(Connection& conn, const std::function<void(Settings&)>& change);

}  // namespace bm::store
