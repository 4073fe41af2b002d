// Reading command-line values the way the subcommands define them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bm::helper {

// An optional "+" or "-" then one or more decimal digits, nothing else, within
// the range of a signed 64-bit integer.
std::optional<int64_t> parse_whole_number(std::string_view text);

}  // namespace bm::helper
