// Keys of the settings view. A model server's key is bound to the origin
// (scheme, host, port) it was saved for, so moving a server to another host
// makes its old key unusable rather than sending it somewhere new.
#include "settings/key_commands.h"

#include "store/endpoints.h"
#include "store/settings_store.h"
#include "store/text_trim.h"

namespace bm::settings {

Result<Json> key_presence(store::SecretStore& secrets) {
  Json out = Json::array();
  // A locked keyring may hold the key: "absent" would have the user type it
  // again into a keyring that refuses it.
  for (auto v : store::all_vendors()) {
    BM_TRY(bool present, store::secret_present(secrets, v));
    out.push_back(Json{{"vendor", store::vendor_id(v)}, {"present", present}});
  }
  return out;
}

Status key_set(store::SecretStore& secrets, store::Vendor vendor, std::string_view key) {
  if (vendor == store::Vendor::RemarkableUsb)
    return fail(AppError::msg(
        "The reMarkable USB key is created by Brindlemoor, not typed. Connect the tablet in Settings → Sources instead."));
  if (vendor == store::Vendor::Inq)
    return fail(AppError::msg("Connect your inq account in Settings → Sources so the session can be verified."));
  return store::store_secret(secrets, vendor, key);
}

Status key_clear(store::SecretStore& secrets, store::Vendor vendor, const std::function<Status()>& delete_inq_session) {
  if (vendor == store::Vendor::Inq) return delete_inq_session();
  return store::delete_secret(secrets, vendor);
}

Status endpoint_key_set(store::SecretStore& secrets, std::string_view endpoint_id, std::string_view base_url,
                        std::string_view key) {
  BM_TRY(auto address, store::endpoints::classify(base_url));
  if (store::trim_unicode_space(key).empty()) return fail(AppError::msg("empty credential"));
  if (address.origin.find('\n') != std::string::npos) return fail(AppError::msg("that address cannot hold a key"));
  return store::store_endpoint_key(secrets, endpoint_id, address.origin, key);
}

Status endpoint_key_clear(store::SecretStore& secrets, std::string_view endpoint_id) {
  BM_TRY(auto entry, store::keychain_entry_for_account(secrets, store::endpoint_account(endpoint_id)));
  return entry.remove();
}

Result<Json> endpoint_key_presence(store::ArchiveDb& db, store::SecretStore& secrets) {
  store::Settings s;
  {
    auto lock = db.lock();
    BM_TRY(s, store::load_settings(*lock));
  }
  Json out = Json::array();
  for (const auto& e : s.model_endpoints) {
    auto address = store::endpoints::classify(e.base_url);
    bool present = false;
    if (address) {
      BM_TRY(present, store::endpoint_key_present(secrets, e.id, address->origin));
    }
    out.push_back(Json{{"endpointId", e.id}, {"present", present}});
  }
  return out;
}

}  // namespace bm::settings
