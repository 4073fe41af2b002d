// How a request that never got an answer is told to the user: the peer's
// name once, then the client's own words with the address, host and port
// taken out (libcurl names them too, so leaving them in says it twice and
// would carry a signed address's query into logs).
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::net {

// The client's error text without the request address and without the host
// and port it names in its own words; what is left calls it "the server".
std::string without_address(std::string text, const std::string& url);

// "{peer}: {the client's words without the address}". A Cancelled error is
// not a transport failure; callers handle it before asking for a text.
std::string transport_error_text(std::string_view peer, const AppError& error, const std::string& url);

}  // namespace bm::net
