// Reading what the helper program printed for one call. The helper may print
// diagnostics before its answer and an "error" line before a later answer,
// so every line is looked at: lines that are not JSON objects with a text
// "type" are passed over, and only the first answer counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace bm {

struct HelperReply {
  // The first line whose "type" is the answer's type.
  std::optional<Json> answer;
  // The "message" of the last "error" line before the answer (or in the
  // whole output when there is no answer).
  std::optional<std::string> error;
};

// Each line of `stdout_bytes` is read as UTF-8 (invalid bytes replaced),
// trimmed of ASCII white space and parsed with the strict reader (a repeated
// key keeps its last value).
HelperReply read_helper_reply(std::string_view stdout_bytes, std::string_view answer_type);

// One line as read_helper_reply reads each: the JSON object with a text
// "type", or nothing for anything else.
std::optional<Json> parse_helper_line(std::string_view line);

}  // namespace bm
