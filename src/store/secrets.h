// Secrets (service keys, sign-ins, pairing keys, the tool server's token):
// never in the archive, always in the user's keyring, one item per holder,
// read afresh at each use (the own-server embedder keeps its key until the
// store counts a change). SecretStore is where the items live (libsecret in
// the program, memory in tests); the functions below are the operations every
// subsystem uses, including the binding of a model server's key to the
// address it was saved for.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::store {

// A holder of a stored credential; its id is its account name.
enum class Vendor { Anthropic, Openai, Groq, Deepgram, Plaud, Hidock, Remarkable, RemarkableUsb, Inq };

std::string_view vendor_id(Vendor v);
std::string_view vendor_display_name(Vendor v);
std::optional<Vendor> parse_vendor(std::string_view id);
// A vendor id as a command argument; a Json error names an unknown one.
Result<Vendor> vendor_from_json(const Json& v);
// Every vendor, in the enum's order.
std::span<const Vendor> all_vendors();

// Items addressed by (service, account) with a UTF-8 text value.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // How many writes and removals have gone through this store's entries
  // (KeychainEntry): a holder that keeps a secret in memory reads it again
  // once this moves.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  void note_change() { changes_.fetch_add(1, std::memory_order_acq_rel); }
  // The value, or none when there is no such item; other failures are Keyring.
  virtual Result<std::optional<std::string>> read(const std::string& service,
                                                  const std::string& account) = 0;
  // Creates or replaces the item.
  virtual Status write(const std::string& service, const std::string& account,
                       const std::string& value) = 0;
  // A missing item counts as removed.
  virtual Status remove(const std::string& service, const std::string& account) = 0;

 private:
  std::atomic<uint64_t> changes_{0};
};

// The process's store: the user's Secret Service through libsecret.
std::shared_ptr<SecretStore> system_secret_store();

inline constexpr const char* kSecretService = "com.brindlemoor";
inline constexpr const char* kMcpTokenAccount = "mcp-server-token";

// "com.brindlemoor", or "com.brindlemoor.sandbox.{sha256 of the data
// directory path}" for a copy run with its own data directory.
std::string keychain_service_name(const std::optional<std::filesystem::path>& data_dir);

// One item of the store, under the service name of this process.
struct KeychainEntry {
  SecretStore* store = nullptr;
  std::string service;
  std::string account;
  Result<std::optional<std::string>> read() const { return store->read(service, account); }
  // Both count as a change even when they fail (the item may have changed),
  // and only once they are through: a holder that read the count before the
  // change then sees it move, and one that read it after reads the new item.
  Status write(const std::string& value) const {
    Status done = store->write(service, account, value);
    store->note_change();
    return done;
  }
  Status remove() const {
    Status done = store->remove(service, account);
    store->note_change();
    return done;
  }
};

// With BRINDLEMOOR_HOME set and non-empty the service is the sandbox form for
// the resolved data directory (which is created); otherwise the plain one.
Result<KeychainEntry> keychain_entry_for_account(SecretStore& store, std::string_view account);
Result<KeychainEntry> keychain_entry_for_vendor(SecretStore& store, Vendor vendor);

// The stored text; NoCredential with the display name when there is none.
Result<std::string> read_secret(SecretStore& store, Vendor vendor);
// True when the item can be read; false on any failure, never an error.
bool has_secret(SecretStore& store, Vendor vendor);
// has_secret for a check before use: the same answer, except that a keyring
// that is there but could not be read (locked, is_keyring_locked, or
// failing) is its error, so a sign-in that is only locked away never sends
// the user to sign in, pair or enrol again. Only no Secret Service at all
// reads as nothing stored.
Result<bool> secret_present(SecretStore& store, Vendor vendor);
// Refuses a value that is empty or only white space ("empty credential") or
// holds a NUL ("A key cannot contain a NUL character."); otherwise stores it
// verbatim.
Status store_secret(SecretStore& store, Vendor vendor, std::string_view value);
Status delete_secret(SecretStore& store, Vendor vendor);

// How a store's Keyring text begins when no Secret Service answers at all
// (no session bus, no keyring running), as opposed to a keyring that is
// there and refused (locked, a dismissed prompt).
inline constexpr std::string_view kNoSecretServiceText = "no Secret Service answered";
bool is_no_secret_service(const AppError& e);

// What a store says when the keyring is there but locked: a whole sentence
// (Msg), since the keyring's own words ("Cannot create an item in a locked
// collection") tell nobody what to do. A locked keyring is never "no key
// stored": a key may well be in it.
inline constexpr std::string_view kKeyringLockedText =
    "The desktop keyring is locked. Unlock it in Passwords and Keys (or sign out and back in, which "
    "unlocks it with your password), then try again.";
// The same words naming the keyring that is locked ("Login"), where it is
// known; kKeyringLockedText when the label is empty.
std::string keyring_locked_text(std::string_view keyring_label);
bool is_keyring_locked(const AppError& e);

// A model server's key as stored: its account is "endpoint.{id}", its value
// the base address, a line feed, then the key.
struct EndpointKeyLookup {
  enum class Kind { Absent, Key, SavedForOther };
  Kind kind = Kind::Absent;
  std::string text;  // the key, or the address it was saved for
  bool operator==(const EndpointKeyLookup&) const = default;
};

std::string endpoint_account(std::string_view endpoint_id);
// Releases the key only when it was saved for exactly `base_url`.
Result<EndpointKeyLookup> read_endpoint_key_entry(SecretStore& store, std::string_view endpoint_id,
                                                  std::string_view base_url);
// A model server's key for requests to `origin`: none when nothing is
// stored, and none when no Secret Service answers (most servers the user
// runs need no key, and those must work on a desktop without a keyring); any
// other failure to read is the error, so a stored key is never left off;
// Msg "The key for this server was saved for ..." when it was saved for
// another address, so the key never reaches a server it was not meant for.
Result<std::optional<std::string>> read_endpoint_key(SecretStore& store, std::string_view endpoint_id,
                                                     std::string_view origin);
// Whether a key saved for exactly `base_url` is stored, on the same terms as
// secret_present: a keyring that could not be read is the error.
Result<bool> endpoint_key_present(SecretStore& store, std::string_view endpoint_id, std::string_view base_url);
// Saves a key bound to `base_url`; an address holding a line feed, or an
// address or key holding a NUL, is refused.
Status store_endpoint_key(SecretStore& store, std::string_view endpoint_id,
                          std::string_view base_url, std::string_view key);

}  // namespace bm::store
