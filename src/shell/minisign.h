// Minisign public keys and signatures (Ed25519 through libsodium): reading the
// key and signature files, as text or as base64 of the text, and verifying a
// payload against them, trusted comment included.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::shell {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the payload
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Accepts the key line alone, the whole key file, or the key file in base64.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// Accepts the signature file, or the signature file in base64.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Ok only when the key ids match and both the payload signature and the
// trusted-comment signature verify.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                       std::string_view payload);
// The same from the texts.
Status minisign_verify(std::string_view public_key, std::string_view signature,
                       std::string_view payload);

}  // namespace bm::shell
