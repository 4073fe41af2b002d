// Ed25519 keys through libssh, whose generator draws on OpenSSL's random
// source (seeded by the operating system). Keys are parsed from memory only.
#include "tablets/ssh_keys.h"

#include <libssh/libssh.h>

#include <fmt/format.h>

#include <unistd.h>

#include <fstream>
#include <memory>

#include "core/ids.h"
#include "store/text_trim.h"

namespace bm::tablets {
namespace {

// ssh_key is itself a pointer, so KeyPtr strips the pointer from the type and frees the handle
// through libssh.
struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// The export functions return text allocated by libssh, which has to go back through its own free
// function and not delete.
struct CharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};

// Builds "type base64 comment", the form split_key_line takes apart. The key is only borrowed; the
// caller keeps ownership.
Result<std::string> line_of(ssh_key key) {
  char* raw = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &raw) != SSH_OK || !raw)
    return fail(AppError::msg("could not write the public key"));
  std::unique_ptr<char, CharFree> b64(raw);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  std::string line = fmt::format("{} {} {}", type ? type : "", b64.get(), tablet_key_comment());
  // If libssh has no name for the type, the line would begin with a space, which the trim removes.
  return std::string(store::trim_unicode_space(line));
}

// What tells this machine apart: its machine id, else its host name.
std::string machine_identity() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    // Reads the first word, so the line break is left out. An unreadable or empty file leads on to
    // the next path.
    if (in >> id && !id.empty()) return id;
  }
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so a name cut short still ends in a null.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "this computer";
}

}  // namespace

std::string tablet_key_comment() {
  // Hashed, so the tablet's file does not carry the machine id itself.
  static const std::string comment = sha256_hex("brindlemoor tablet key " + machine_identity()).substr(0, 12) +
                                     ".brindlemoor";
  // Worked out once, on the first call; a machine id that changes later is not seen until the
  // program restarts.
  return comment;
}

KeyLineParts split_key_line(std::string_view line) {
  line = store::trim_unicode_space(line);
  KeyLineParts parts;
  size_t a = line.find(' ');
  parts.type = std::string(line.substr(0, a));
  // With no space the whole line is the type, and the blob and comment stay empty. Otherwise
  // "ssh-ed25519 AAAA my key" gives the comment "my key", since only the first two spaces split.
  if (a == std::string_view::npos) return parts;
  line.remove_prefix(a + 1);
  size_t b = line.find(' ');
  parts.blob = std::string(line.substr(0, b));
  if (b != std::string_view::npos) parts.comment = std::string(store::trim_unicode_space(line.substr(b + 1)));
  return parts;
}

Result<TabletKeyPair> make_tablet_key_pair() {
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || !raw)
    return fail(AppError::msg("Could not create a key for the reMarkable: the Ed25519 generator failed"));
  KeyPtr key(raw);
  char* priv = nullptr;
  // The first null is the passphrase, so the exported text is the private key unencrypted.
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &priv) != SSH_OK || !priv)
    return fail(AppError::msg("Could not encode the key: the private key could not be written"));
  std::unique_ptr<char, CharFree> priv_text(priv);
  auto line = line_of(key.get());
  if (!line) return fail(AppError::msg(fmt::format("Could not encode the key: {}", line.error().message())));
  return TabletKeyPair{priv_text.get(), std::move(*line)};
}

Result<std::string> tablet_key_line(std::string_view private_text) {
  // libssh wants a null-terminated string, which a string_view does not promise.
  std::string text(private_text);
  ssh_key raw = nullptr;
  // No passphrase or prompt is given, so a key stored encrypted ends in this error too.
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK || !raw)
    return fail(AppError::msg("the stored key is not an OpenSSH private key"));
  KeyPtr key(raw);
  // The comment comes from this machine, not from the stored key text.
  return line_of(key.get());
}

}  // namespace bm::tablets
