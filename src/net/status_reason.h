// The short reason shown for an HTTP status a cloud or model-server call got:
// shared by embedding, transcription and answering so each says the same.
#pragma once

#include <optional>
#include <string>

namespace bm::net {

// A reason for 3xx, 401/403, 429 and 5xx; none for any other status.
std::optional<std::string> http_status_reason(int status);

}  // namespace bm::net
