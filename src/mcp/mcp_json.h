// The tool server's JSON values and the argument readers and text formatters
// its tools share. Every object it writes keeps its members in ascending byte
// order of their keys, so values are built as sorted maps (McpJson).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::mcp {

// Objects keyed in byte order of their keys.
using McpJson = nlohmann::json;

// Compact text, no white space between tokens.
std::string compact_text(const McpJson& v);
// Two blanks per level, one member or element per line, "[]" and "{}" for
// empty containers, UTF-8 as is.
std::string pretty_text(const McpJson& v);

// The text as a JSON string literal, for messages that quote what was given.
std::string json_quoted(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// Readers of a tool's arguments (an object; any other value reads as one
// without members).
// A string that is not blank after trimming, trimmed; else "{key} is required".
Result<std::string> required_text_arg(const Json& args, std::string_view key);
// A non-negative integer clamped into 1..max; any other value gives the default.
uint64_t limit_arg(const Json& args, uint64_t default_limit, uint64_t max_limit);
inline constexpr uint64_t kMaxOffset = 1'000'000'000;
// Absent or null gives 0; an integer 0..kMaxOffset is taken; else an error.
Result<uint64_t> offset_arg(const Json& args);
// Local midnight (milliseconds) of a "YYYY-MM-DD" member; absent, null or
// blank gives no bound.
Result<std::optional<int64_t>> parse_date_arg(const Json& args, std::string_view key);

// "brindlemoor://note/{id}" with ?start= and &end= when given (end only with a start).
std::string note_link(std::string_view doc_id, std::optional<int64_t> start_ms = std::nullopt,
                      std::optional<int64_t> end_ms = std::nullopt);
// "m:ss" below an hour, "h:mm:ss" from an hour on; negative reads as 0.
std::string format_clock(int64_t ms);
// Local "YYYY-MM-DD HH:MM"; empty when the time cannot be converted.
std::string format_local_minute(int64_t ms);

}  // namespace bm::mcp
