// Minisign verification with libsodium. A signature names its key by id; a
// mismatched id, a bad payload signature or a bad trusted-comment signature
// each refuse the payload.
#include "shell/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/text.h"

namespace bm::shell {

namespace {

// Turns key and signature texts into fixed-size byte arrays and checks a payload against them.
// Both parsers take the same path: unwrap yields the file's text, lines_of splits it,
// base64_decode turns the chosen lines into bytes, and exact size checks come before any copying.
// The verifier works only on the parsed structs. lines_of returns views into its argument, so each
// parser keeps the unwrapped text in a local string while it uses the lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are dropped, so the fixed line positions used for a signature count only lines
    // with content.
    if (!trim_ascii_space(line).empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The static runs sodium_init once, even with several threads; the library returns 1 when it was
// already initialised, so only a negative result is failure.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  text = trim_ascii_space(text);
  // Large enough for any input: the 56 characters of a 42-byte key give a buffer of 45, cut to the
  // real length below.
  std::vector<uint8_t> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, the decoder stops at the first character outside the alphabet and still
  // reports success, so trailing junk shows only here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// A file given as base64 of its text is decoded first.
std::string unwrap(std::string_view text) {
  std::string_view t = trim_ascii_space(text);
  // A colon is not in the base64 alphabet, so text holding this marker cannot be an encoded file.
  // A bare key line decodes to bytes without the marker and is returned unchanged.
  if (t.find("comment:") != std::string_view::npos) return std::string(t);
  if (auto bytes = base64_decode(t)) {
    std::string decoded(bytes->begin(), bytes->end());
    if (decoded.find("comment:") != std::string::npos) return decoded;
  }
  return std::string(t);
}

AppError bad(std::string_view what) { return AppError::msg(fmt::format("minisign: {}", what)); }

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (!sodium_ready()) return fail(bad("libsodium did not initialise"));
  std::string file = unwrap(text);
  std::string_view key_line;
  for (auto line : lines_of(file)) {
    if (line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto bytes = base64_decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. A text with no key line leaves
  // key_line empty and is refused here too.
  if (!bytes || bytes->size() != 42) return fail(bad("public key is not a minisign key"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(bad("public key is not an Ed25519 key"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  if (!sodium_ready()) return fail(bad("libsodium did not initialise"));
  std::string file = unwrap(text);
  auto lines = lines_of(file);
  // The count is tested first because the lines are then read by index: comment, signature,
  // trusted comment, signature over both.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return fail(bad("signature is not a minisign signature file"));
  auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return fail(bad("signature line has the wrong size"));
  MinisignSignature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    s.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    s.prehashed = true;
  else
    return fail(bad("signature algorithm is not supported"));
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // Only the text after the 17-character prefix is kept, since that is what the second signature
  // covers.
  s.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(bad("trusted comment signature has the wrong size"));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                       std::string_view payload) {
  if (!sodium_ready()) return fail(bad("libsodium did not initialise"));
  // Comparing ids first gives a clearer error for the wrong key; the proof itself comes from the
  // signature checks below.
  if (key.key_id != sig.key_id) return fail(bad("the signature was made with another key"));
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  int rc;
  if (sig.prehashed) {
    // The maximum digest size is 64 bytes; a shorter digest would be a different hash and would
    // never match the signature.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, payload.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                     key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data, payload.size(), key.key.data());
  }
  if (rc != 0) return fail(bad("signature verification failed"));
  // The second signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this payload: a 20-character comment makes an 84-byte message.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail(bad("trusted comment signature verification failed"));
  return {};
}

Status minisign_verify(std::string_view public_key, std::string_view signature,
                       std::string_view payload) {
  BM_TRY(auto key, parse_minisign_public_key(public_key));
  BM_TRY(auto sig, parse_minisign_signature(signature));
  return minisign_verify(key, sig, payload);
}

}  // namespace bm::shell
