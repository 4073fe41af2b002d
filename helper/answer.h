// The `answer` subcommand: one request on stdin, the on-device model's answer
// streamed back as delta lines cut at character boundaries.
#pragma once

#include <cstdint>
#include <string>

#include "core/app_error.h"
#include "helper/entry.h"

namespace bm::helper {

struct AnswerRequest {
  std::string system;
  std::string user;
  int64_t max_tokens = 900;
};

// Reads the request object; any shape other than the documented one fails.
Result<AnswerRequest> parse_answer_request(std::string_view text);
int run_answer(const Invocation& inv);

}  // namespace bm::helper
