// Decoding a token's claims segment with libsodium's strict base64url.
#include "net/jwt.h"

#include <sodium.h>

namespace bm::net {

// Takes what lies between the token's first two dots and decodes it. With only one dot, everything
// after it is the payload, since substr clamps an npos length.
std::optional<std::string> jwt_payload(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return std::nullopt;
  // Ten characters reserve 10 bytes and decode to 7.
  std::string out(payload.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), payload.data(), payload.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace bm::net
