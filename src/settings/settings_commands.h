// The settings view's commands: reading the Settings record, storing a whole
// record the front end edited (keeping the two fields that have commands of
// their own), and remembering which source cards are open.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "store/archive_db.h"
#include "store/settings.h"

namespace bm::settings {

// The settings that decide how the embedder is installed, as one text: the
// provider and, when embedEndpointId names a model server, that server's
// embedding fields and its probe without checkedAt. Equal texts install the
// same embedder, so only a change of this text reinstalls it.
std::string embedder_identity(const store::Settings& s);

// The stored record (all defaults when there is none); nothing is written.
Result<Json> settings_get(store::ArchiveDb& db);

// Stores `incoming` whole, except sourceCardExpanded and timeMachineBackup,
// which keep their stored values; answers the record read back. Refuses,
// writing nothing, a server address holding a username or password, and a
// new or changed one that endpoints::classify refuses (with its sentence). Calls
// `reinstall_embedder` (after the lock is released) when the embedder
// identity of the stored record changed.
Result<Json> settings_set(store::ArchiveDb& db, store::Settings incoming,
                          const std::function<void()>& reinstall_embedder);

// Sets one card's open flag (a new card is added) and writes the record back.
Status source_card_set_expanded(store::ArchiveDb& db, const std::string& card_id, bool expanded);

}  // namespace bm::settings
