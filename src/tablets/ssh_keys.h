// This machine's key for the tablet: an Ed25519 pair made from the operating
// system's randomness, kept as OpenSSH private-key text (only ever in memory
// and the keyring), and the line of authorized_keys that names it.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::tablets {

struct TabletKeyPair {
  std::string private_text;  // OpenSSH private-key text, unencrypted
  std::string key_line;      // "ssh-ed25519 {base64} brindlemoor"
};

// Msg "Could not create a key for the reMarkable: {}" or "Could not encode
// the key: {}".
Result<TabletKeyPair> make_tablet_key_pair();

// The authorized_keys line of a stored private key: its public half in
// OpenSSH text, a blank and "brindlemoor". Msg when the text is not a key.
Result<std::string> tablet_key_line(std::string_view private_text);

}  // namespace bm::tablets
