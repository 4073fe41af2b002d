// The short reason shown for an HTTP status a cloud or model-server call got:
// shared by embedding, transcription and answering so each says the same.
#pragma once

#include <optional>
#include <string>

#include "net/http_client.h"

namespace bm::net {

// A reason for 3xx, 401/403, 429 and 5xx; none for any other status.
std::optional<std::string> http_status_reason(int status);

// The same for a reply's head; a status a proxy gives when it cannot reach
// the server, or when it wants a sign-in (407, 502, 503, 504), on a request
// that went through one names the proxy and the way around it instead.
std::optional<std::string> http_status_reason(const ReplyHead& head);

}  // namespace bm::net
