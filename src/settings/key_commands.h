// The service-key and model-server-key commands of the settings view. They
// report presence only: no stored value ever leaves the keyring through them.
#pragma once

#include <functional>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::settings {

// One {vendor, present} per vendor, in the vendors' order; a keyring failure
// for one vendor reads as absent, except a locked keyring, whose sentence
// (how to unlock it) is the command's error.
Result<Json> key_presence(store::SecretStore& secrets);

// Stores an API key as typed (white space kept). The two vendors whose items
// are made by their own flows are refused without touching the keyring.
Status key_set(store::SecretStore& secrets, store::Vendor vendor, std::string_view key);

// Forgets a vendor's item; a missing one counts as forgotten. The inq session
// goes through `delete_inq_session`, which serialises with the inq sign-in and
// the adapter's use of the session.
Status key_clear(store::SecretStore& secrets, store::Vendor vendor, const std::function<Status()>& delete_inq_session);

// Stores a model server's key bound to the origin of `base_url`; the address
// is checked before the key.
Status endpoint_key_set(store::SecretStore& secrets, std::string_view endpoint_id, std::string_view base_url,
                        std::string_view key);
Status endpoint_key_clear(store::SecretStore& secrets, std::string_view endpoint_id);

// One {endpointId, present} per configured server, in the settings' order:
// present only when a key saved for the server's current origin is stored.
// A locked keyring is the command's error, as it is for key_presence.
// The archive lock is held only to read the settings.
Result<Json> endpoint_key_presence(store::ArchiveDb& db, store::SecretStore& secrets);

}  // namespace bm::settings
