// Hosts that mean this machine whatever a resolver or a proxy would make of
// them: "localhost" and every name under it, and every address of the
// loopback ranges (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) however it is
// spelled. Addresses are classified by these rules, and the HTTP client
// connects such a host to this machine itself, never through a proxy, so the
// two always agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm::net {

// True for "localhost", "LOCALHOST.", "ollama.localhost" and the like; the
// name as written (ASCII), without port or brackets.
bool is_loopback_name(std::string_view host);

// True for an IPv4 address (host byte order) in 127.0.0.0/8.
bool is_loopback_ipv4(uint32_t address);

// The address a URL host (as libcurl's parser hands it back: IPv6 in
// brackets) names when it is one of the loopback ranges, written plainly
// ("127.0.0.2", "[::ffff:127.0.0.1]"); none for any other host. IPv4 is read
// in every form the system's address reader takes (decimal, octal and hex
// parts, "127.1", "2130706433") with trailing dots allowed; IPv6 in any
// spelling, a zone id ignored.
std::optional<std::string> loopback_address(std::string_view host);

}  // namespace bm::net
