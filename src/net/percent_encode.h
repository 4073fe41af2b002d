// Percent-encoding of one address component (a path segment, a query name or
// value), kept out of http_client.h so its many includers need not see it.
#pragma once

#include <string>
#include <string_view>

namespace bm::net {

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

}  // namespace bm::net
