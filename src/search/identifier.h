// The record of one identifier found in a text (an address, network, MAC, VLAN,
// port, host name or date) with its canonical form, as the identifier index
// stores it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm::search {

enum class IdentifierKind { Ipv4, Ipv6, Cidr, Mac, Vlan, Port, Host, Date };
enum class AddressFamily { V4, V6 };

// 16 bytes, big-endian; IPv4 values in their IPv4-mapped IPv6 form.
using Address16 = std::array<uint8_t, 16>;

// How far a reading may be trusted; lower wins when the same identifier is
// read twice.
inline constexpr uint8_t kConfidenceLiteral = 0;
inline constexpr uint8_t kConfidenceDerived = 1;
inline constexpr uint8_t kConfidenceRepaired = 2;

struct Identifier {
  IdentifierKind kind = IdentifierKind::Host;
  std::string text;  // the input's own characters
  std::string norm;
  uint8_t confidence = kConfidenceLiteral;
  // Addresses and networks only.
  std::optional<AddressFamily> family;
  std::optional<Address16> addr_lo;
  std::optional<Address16> addr_hi;
  // Dates only (month and day are 0 for other kinds).
  std::optional<int64_t> epoch_day;
  uint8_t month = 0;
  uint8_t day = 0;
  bool year_inferred = false;
  bool ambiguous = false;
  bool preferred = true;

  bool operator==(const Identifier&) const = default;
};

std::string_view to_text(IdentifierKind kind);
std::optional<IdentifierKind> parse_identifier_kind(std::string_view text);
std::string_view to_text(AddressFamily family);

}  // namespace bm::search
