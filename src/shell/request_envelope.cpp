// Request texts read once, with repeated keys listed rather than refused, so
// each is reported where it belongs: in the envelope or in one argument.
#include "shell/request_envelope.h"

#include <fmt/format.h>

namespace bm::shell {

std::string request_too_large_text() {
  return fmt::format("request too large: more than {} bytes", kMaxRequestBytes);
}

Result<RequestEnvelope> read_request_envelope(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return fail(AppError::msg(request_too_large_text()));
  std::vector<std::vector<std::string>> repeated;
  JsonReadOptions options;
  options.repeated_keys = &repeated;
  BM_TRY(Json value, parse_json_strict(text, options));
  if (!value.is_object()) return fail(AppError::msg("bad request: expected a JSON object"));
  RequestEnvelope envelope{std::move(value), std::nullopt, {}};
  for (const auto& path : repeated) {
    std::string fault = fmt::format("duplicate field `{}`", path.back());
    if (path.size() == 1) {
      if (!envelope.envelope_fault) envelope.envelope_fault = std::move(fault);
    } else if (path[0] == "args") {
      // The first fault of an argument is the one its reader reports.
      envelope.argument_faults.emplace(path[1], std::move(fault));
    }
  }
  return envelope;
}

}  // namespace bm::shell
