// The outer reading of a request text, shared by both shells: the size cap,
// the JSON object, and keys given twice. A repeated key inside the arguments
// does not refuse the request: it is kept for the command's argument reader,
// so the answer names the argument and still reaches the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"

namespace bm::shell {

// A request text longer than this is refused without being parsed. It holds
// the largest argument a command accepts (an authored note body of up to
// 5,000,000 bytes) after JSON escaping has grown it.
inline constexpr size_t kMaxRequestBytes = 16 * 1024 * 1024;

// "request too large: more than 16777216 bytes"
std::string request_too_large_text();

struct RequestEnvelope {
  Json value;  // an object; a repeated key keeps its last value
  // A key of the envelope itself given twice ("duplicate field `id`").
  std::optional<std::string> envelope_fault;
  // Keys repeated anywhere inside the member "args", by argument.
  ArgumentFaults argument_faults;
};

// Refuses a text over the cap, a text that is not JSON ("The request is not
// JSON (column 2)."), one past the reader's limits (its error) and JSON that
// is not an object ("bad request: ...").
Result<RequestEnvelope> read_request_envelope(std::string_view text);

// The member "id" of a text that read_request_envelope refused but that is a
// JSON object at its top level: whatever failed inside another member (a
// number out of range, a lone surrogate, nesting past the limit), the caller
// still gets its answer. Null when the text is no such object, has no "id" or
// its id is itself unreadable.
Json unreadable_request_id(std::string_view text);

}  // namespace bm::shell
