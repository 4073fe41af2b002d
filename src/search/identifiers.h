// Finding identifiers in a text: addresses, networks, ports, MACs, VLANs, host
// names and dates, including OCR-damaged and spoken addresses, each with its
// canonical form for the identifier index and the search.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "search/dates.h"
#include "search/identifier.h"

namespace bm::search {

// At most this many identifiers come from one text.
inline constexpr size_t kMaxIdentifiersPerText = 128;

// Every identifier of the text in the order found, one per (kind, norm) with
// the lowest confidence seen; at most kMaxIdentifiersPerText. The reference
// date settles the year of dates written without one. Never fails.
std::vector<Identifier> extract_identifiers(std::string_view text,
                                            const std::optional<CivilDate>& reference);

// The findings of one token (brackets, networks, "host:port" forms, then the
// plain kinds); exposed for the page-date reader and the tests.
std::vector<Identifier> classify_token_forms(std::string_view token,
                                             const std::optional<CivilDate>& reference);

}  // namespace bm::search
