// The claims part of a compact JSON Web Token ("header.payload.signature"),
// read without checking its signature: the sign-in flows only look at
// expiry and identity claims of tokens they were handed over TLS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm::net {

// The second dot-separated segment of the token, decoded as base64url
// without padding (a "=", a foreign character or stray bits are refused);
// none when the token has no second segment or it does not decode.
std::optional<std::string> jwt_payload(std::string_view token);

}  // namespace bm::net
