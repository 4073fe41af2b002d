// Vendor accounts, the service name rule and the credential operations on top
// of a SecretStore. Nothing here logs or copies a secret into an error text.
#include "store/secrets.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/ids.h"
#include "store/data_dir.h"
#include "store/records.h"
#include "store/text_trim.h"

namespace bm::store {

namespace {

// Maps vendors and model servers to items of a SecretStore and reads, writes and removes them
// there. Operations first build a KeychainEntry, which fixes the service name of this process and
// the account: a vendor's id, or "endpoint." and a server's id. The entry borrows the store
// through a raw pointer, so the store must outlive it. secret_present, endpoint_key_present and
// read_endpoint_key turn the failure of having no Secret Service into "nothing stored"; other read
// failures stay errors there.
struct VendorInfo {
  Vendor vendor;
  std::string_view id;
  std::string_view display;
};

// The two lookups below index this table by the enum's numeric value, so the rows must keep the
// enum's order: Groq is 2 and finds the third row. An id is also the account of a stored item, so
// after changing one, items saved under the old id are no longer found.
constexpr VendorInfo kVendors[] = {
    {Vendor::Anthropic, "anthropic", "Anthropic"},
    {Vendor::Openai, "openai", "OpenAI"},
    {Vendor::Groq, "groq", "Groq"},
    {Vendor::Deepgram, "deepgram", "Deepgram"},
    {Vendor::Plaud, "plaud", "Plaud"},
    {Vendor::Hidock, "hidock", "HiDock"},
    {Vendor::Remarkable, "remarkable", "reMarkable"},
    {Vendor::RemarkableUsb, "remarkable-usb", "reMarkable over USB"},
    {Vendor::Inq, "inq", "inq"},
};

// Asks the environment at each call. A variable that is set but empty counts as unset, which keeps
// the plain service name.
bool sandboxed() {
  const char* home = std::getenv("BRINDLEMOOR_HOME");
  return home && *home;
}

}  // namespace

std::string_view vendor_id(Vendor v) { return kVendors[static_cast<size_t>(v)].id; }
std::string_view vendor_display_name(Vendor v) { return kVendors[static_cast<size_t>(v)].display; }

std::optional<Vendor> parse_vendor(std::string_view id) {
  for (const auto& info : kVendors)
    if (info.id == id) return info.vendor;
  return std::nullopt;
}

Result<Vendor> vendor_from_json(const Json& v) {
  // Collected before the type check because both error texts below list the accepted ids.
  std::vector<std::string_view> ids;
  for (const auto& info : kVendors) ids.push_back(info.id);
  if (!v.is_string())
    return fail(AppError::json(fmt::format("invalid type: {}, expected {}", json_type_phrase(v), expected_variants(ids))));
  auto vendor = parse_vendor(v.get_ref<const std::string&>());
  if (!vendor) return fail(unknown_variant(v.get_ref<const std::string&>(), ids));
  return *vendor;
}

std::span<const Vendor> all_vendors() {
  static constexpr Vendor kAll[] = {Vendor::Anthropic, Vendor::Openai,     Vendor::Groq,
                                    Vendor::Deepgram,  Vendor::Plaud,      Vendor::Hidock,
                                    Vendor::Remarkable, Vendor::RemarkableUsb, Vendor::Inq};
  // Compares only the counts: a vendor added to one list alone stops the build, while rows in the
  // wrong order still compile.
  static_assert(std::size(kAll) == std::size(kVendors));
  return kAll;
}

std::string keychain_service_name(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return kSecretService;
  // The path's text is hashed, not the directory it names, so two spellings of one directory lead
  // to two separate sets of items.
  return fmt::format("{}.sandbox.{}", kSecretService, sha256_hex(data_dir->native()));
}

Result<KeychainEntry> keychain_entry_for_account(SecretStore& store, std::string_view account) {
  std::optional<std::filesystem::path> dir;
  if (sandboxed()) {
    auto resolved = resolve_data_dir();
    // Failing here, instead of going on with an empty dir, keeps a sandboxed copy from falling
    // back to the plain service name and touching the normal items.
    if (!resolved) return fail(resolved.error());
    dir = *resolved;
  }
  return KeychainEntry{&store, keychain_service_name(dir), std::string(account)};
}

Result<KeychainEntry> keychain_entry_for_vendor(SecretStore& store, Vendor vendor) {
  return keychain_entry_for_account(store, vendor_id(vendor));
}

Result<std::string> read_secret(SecretStore& store, Vendor vendor) {
  auto entry = keychain_entry_for_vendor(store, vendor);
  if (!entry) return fail(entry.error());
  auto value = entry->read();
  if (!value) return fail(value.error());
  if (!*value) return fail(AppError::no_credential(std::string(vendor_display_name(vendor))));
  // The first star opens the Result and the second the optional, both checked above; the text is
  // then moved out, not copied.
  return std::move(**value);
}

Result<bool> secret_present(SecretStore& store, Vendor vendor) {
  auto entry = keychain_entry_for_vendor(store, vendor);
  if (!entry) return false;
  auto value = entry->read();
  // An error for a missing service passes this line, and the return below then yields false
  // without looking into the failed value.
  if (!value && !is_no_secret_service(value.error())) return fail(value.error());
  return value && value->has_value();
}

bool has_secret(SecretStore& store, Vendor vendor) { return secret_present(store, vendor).value_or(false); }

namespace {

// The keyring takes C strings: a NUL would silently cut the stored value short.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Status store_secret(SecretStore& store, Vendor vendor, std::string_view value) {
  // The trimmed text is used only for this test. A key with a space on each side passes and is
  // stored with both spaces.
  if (trim_unicode_space(value).empty()) return fail(AppError::msg("empty credential"));
  if (holds_nul(value)) return fail(AppError::msg("A key cannot contain a NUL character."));
  auto entry = keychain_entry_for_vendor(store, vendor);
  if (!entry) return fail(entry.error());
  return entry->write(std::string(value));
}

Status delete_secret(SecretStore& store, Vendor vendor) {
  auto entry = keychain_entry_for_vendor(store, vendor);
  if (!entry) return fail(entry.error());
  return entry->remove();
}

// The prefix keeps server accounts apart from the vendor ids, none of which begins with
// "endpoint.".
std::string endpoint_account(std::string_view endpoint_id) {
  return fmt::format("endpoint.{}", endpoint_id);
}

Result<EndpointKeyLookup> read_endpoint_key_entry(SecretStore& store, std::string_view endpoint_id,
                                                  std::string_view base_url) {
  using Kind = EndpointKeyLookup::Kind;
  auto entry = keychain_entry_for_account(store, endpoint_account(endpoint_id));
  if (!entry) return fail(entry.error());
  auto value = entry->read();
  if (!value) return fail(value.error());
  if (!*value) return EndpointKeyLookup{Kind::Absent, {}};
  const std::string& v = **value;
  // The first line feed ends the address; later ones belong to the key. The value "A\nk1" read for
  // "A" gives the key "k1", and read for "B" gives SavedForOther with "A". The comparison is
  // exact, so "A/" does not match "A" either.
  auto nl = v.find('\n');
  // Without a line feed there is no address to compare, so the value is not released as a key. The
  // phrase is worded to fit the sentence read_endpoint_key builds.
  if (nl == std::string::npos) return EndpointKeyLookup{Kind::SavedForOther, "an earlier address"};
  std::string_view saved_for(v.data(), nl);
  if (saved_for == base_url) return EndpointKeyLookup{Kind::Key, v.substr(nl + 1)};
  return EndpointKeyLookup{Kind::SavedForOther, std::string(saved_for)};
}

bool is_no_secret_service(const AppError& e) {
  // Compares only the beginning, so a store may add details after the fixed text.
  return e.is(ErrorKind::Keyring) && e.text().starts_with(kNoSecretServiceText);
}

std::string keyring_locked_text(std::string_view keyring_label) {
  if (keyring_label.empty()) return std::string(kKeyringLockedText);
  return fmt::format(
      "The keyring \"{}\" is locked. Unlock it in Passwords and Keys (or sign out and back in, which unlocks it "
      "with your password), then try again.",
      keyring_label);
}

// Recognises both sentences keyring_locked_text can build by their wording. A change to the text
// there must be made here too, or a locked keyring is no longer recognised.
bool is_keyring_locked(const AppError& e) {
  if (!e.is(ErrorKind::Msg)) return false;
  const std::string& text = e.text();
  return text == kKeyringLockedText || (text.starts_with("The keyring \"") && text.find("\" is locked. ") != std::string::npos);
}

Result<std::optional<std::string>> read_endpoint_key(SecretStore& store, std::string_view endpoint_id,
                                                     std::string_view origin) {
  auto read = read_endpoint_key_entry(store, endpoint_id, origin);
  // Must come before BM_TRY, which would hand this error to the caller and so stop requests to
  // servers that need no key.
  if (!read && is_no_secret_service(read.error())) return std::nullopt;
  BM_TRY(EndpointKeyLookup found, std::move(read));
  switch (found.kind) {
    case EndpointKeyLookup::Kind::Absent:
      return std::nullopt;
    case EndpointKeyLookup::Kind::Key:
      return std::move(found.text);
    case EndpointKeyLookup::Kind::SavedForOther:
      break;
  }
  return fail(AppError::msg(fmt::format(
      "The key for this server was saved for {}, and this server is now {}. Save the key again, or clear it.",
      found.text, origin)));
}

Result<bool> endpoint_key_present(SecretStore& store, std::string_view endpoint_id, std::string_view base_url) {
  auto found = read_endpoint_key_entry(store, endpoint_id, base_url);
  if (!found && !is_no_secret_service(found.error())) return fail(found.error());
  return found && found->kind == EndpointKeyLookup::Kind::Key;
}

Status store_endpoint_key(SecretStore& store, std::string_view endpoint_id,
                          std::string_view base_url, std::string_view key) {
  // A line feed in the address would move the split made on reading: address "A\nB" with key "k"
  // would read back as key "B\nk" saved for "A".
  if (base_url.find('\n') != std::string_view::npos) {
    return fail(AppError::msg("A server address cannot contain a line break."));
  }
  if (holds_nul(base_url)) return fail(AppError::msg("A server address cannot contain a NUL character."));
  if (holds_nul(key)) return fail(AppError::msg("A key cannot contain a NUL character."));
  auto entry = keychain_entry_for_account(store, endpoint_account(endpoint_id));
  if (!entry) return fail(entry.error());
  return entry->write(fmt::format("{}\n{}", base_url, key));
}

}  // namespace bm::store
