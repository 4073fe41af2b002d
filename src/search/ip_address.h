// Reading and writing IPv4 and IPv6 addresses in the forms the identifier
// index uses: dotted quads with optional leading zeros in, RFC 5952 text out,
// and 16-byte big-endian values with IPv4 in its IPv4-mapped form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "search/identifier.h"

namespace bm::search {

// Exactly four "."-separated groups of one to three ASCII digits, each <= 255.
std::optional<uint32_t> parse_ipv4(std::string_view text);
// The text forms of RFC 4291 section 2.2 (no zone index).
std::optional<Address16> parse_ipv6(std::string_view text);

std::string format_ipv4(uint32_t address);
// RFC 5952: lower case, no leading zeros, the first longest run of two or more
// zero groups as "::", IPv4-mapped addresses with their dotted tail.
std::string format_ipv6(const Address16& address);

Address16 ipv4_mapped(uint32_t address);

// The first and last address of the network of the given prefix length; the
// prefix counts bits of the 128-bit value.
Address16 network_first(const Address16& address, unsigned prefix_bits);
Address16 network_last(const Address16& address, unsigned prefix_bits);

}  // namespace bm::search
