// Numbers and times as the services list them: a signed decimal, and a
// timestamp given either as decimal milliseconds or as an RFC 3339 date-time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bm::ingest {

// Unix ms from decimal milliseconds (optional sign) or an RFC 3339 date-time.
std::optional<int64_t> parse_timestamp_ms(std::string_view text);
// A decimal with an optional sign, white space around it trimmed; a sign
// alone, or a value outside 64 bits, is no number.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

}  // namespace bm::ingest
