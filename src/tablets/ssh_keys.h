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
  std::string key_line;      // "ssh-ed25519 {base64} {tablet_key_comment()}"
};

// The comment of this machine's key lines: a tag of this machine (twelve hex
// digits from a hash of its machine id, else of its host name) and
// ".brindlemoor". Every line this machine adds carries it, so connecting again
// and forgetting find this machine's earlier lines and no other computer's.
std::string tablet_key_comment();

// The parts of a key line: its type, its base64 blob and its comment (empty
// when the line has none).
struct KeyLineParts {
  std::string type;
  std::string blob;
  std::string comment;
};
KeyLineParts split_key_line(std::string_view line);

// Msg "Could not create a key for the reMarkable: {}" or "Could not encode
// the key: {}".
Result<TabletKeyPair> make_tablet_key_pair();

// The authorized_keys line of a stored private key: its public half in
// OpenSSH text, a blank and tablet_key_comment(). Msg when the text is not a key.
Result<std::string> tablet_key_line(std::string_view private_text);

}  // namespace bm::tablets
