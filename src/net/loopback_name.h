// Host names that mean this machine whatever a resolver would answer:
// "localhost" and every name under it, in any case and with trailing dots.
// Addresses are classified by this rule, and the HTTP client connects such a
// name to the loopback addresses itself, so the two always agree.
#pragma once

#include <string_view>

namespace bm::net {

// True for "localhost", "LOCALHOST.", "ollama.localhost" and the like; the
// name as written (ASCII), without port or brackets.
bool is_loopback_name(std::string_view host);

}  // namespace bm::net
