// What the sign-in windows share about the hand-over address their page
// script navigates to: the parts of an address as written, and the window's
// nonce, which must ride in the hand-over's query for it to count, so a page
// that is not the service's cannot plant a token of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::ingest {

struct AddressParts {
  std::string scheme;    // lower case
  std::string origin;    // "scheme://host[:port]", lower case, default port left out
  std::string host;      // lower case
  std::string path;      // as written, not decoded
  std::string query;     // after "?", before "#"
  std::string fragment;  // after "#"
};

// The parts of an absolute address with a host; none otherwise.
std::optional<AddressParts> address_parts(std::string_view address);

// True when one "&"-separated pair of the query is exactly "n={nonce}"
// (compared in constant time); never for an empty nonce.
bool query_has_nonce(std::string_view query, std::string_view nonce);

// 32 lower-case hex digits from the system's random source.
Result<std::string> new_handover_nonce();

}  // namespace bm::ingest
