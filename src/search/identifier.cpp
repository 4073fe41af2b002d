// Stored texts of the identifier kinds and address families.
#include "search/identifier.h"

namespace bm::search {

namespace {
// Converts identifier kinds and address families to their stored texts, and a kind's text back to
// the enum, through one table indexed by the enum's value, so its entries must keep the
// declaration order of IdentifierKind.
constexpr std::array<std::string_view, 8> kKinds = {"ipv4", "ipv6", "cidr", "mac",
                                                    "vlan", "port", "host", "date"};
}

std::string_view to_text(IdentifierKind kind) { return kKinds[static_cast<size_t>(kind)]; }

std::optional<IdentifierKind> parse_identifier_kind(std::string_view text) {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == text) return static_cast<IdentifierKind>(i);
  return std::nullopt;
}

std::string_view to_text(AddressFamily family) {
  return family == AddressFamily::V4 ? "v4" : "v6";
}

}  // namespace bm::search
