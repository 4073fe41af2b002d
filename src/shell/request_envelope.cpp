// Request texts read once, with repeated keys listed rather than refused, so
// each is reported where it belongs: in the envelope or in one argument.
#include "shell/request_envelope.h"

#include <fmt/format.h>

#include "core/json_top_level.h"

namespace bm::shell {

std::string request_too_large_text() {
  return fmt::format("request too large: more than {} bytes", kMaxRequestBytes);
}

Result<RequestEnvelope> read_request_envelope(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return fail(AppError::msg(request_too_large_text()));
  std::vector<std::vector<std::string>> repeated;
  std::vector<JsonValueFault> bad_values;
  std::optional<JsonSyntaxPlace> not_json;
  JsonReadOptions options;
  options.repeated_keys = &repeated;
  options.value_faults = &bad_values;
  options.syntax_place = &not_json;
  auto parsed = parse_json_strict(text, options);
  if (!parsed) {
    if (!not_json) return fail(parsed.error());
    // The reader's own words ("invalid literal; last read: 'no'") tell a
    // caller less than where the text stops being JSON.
    if (not_json->at_end) return fail(AppError::msg("The request is not JSON: it ends too soon."));
    bool one_line = text.find('\n') == std::string_view::npos;
    return fail(AppError::msg(
        one_line ? fmt::format("The request is not JSON (column {}).", not_json->column)
                 : fmt::format("The request is not JSON (line {}, column {}).", not_json->line,
                               not_json->column)));
  }
  Json value = std::move(*parsed);
  if (!value.is_object()) return fail(AppError::msg("bad request: expected a JSON object"));
  RequestEnvelope envelope{std::move(value), std::nullopt, {}};
  // A fault inside one argument belongs to that argument; anywhere else in
  // the object it is the envelope's. Either way the request's id comes back.
  auto place = [&envelope](const std::vector<std::string>& path, std::string fault) {
    if (path.size() >= 2 && path[0] == "args") {
      // The first fault of an argument is the one its reader reports.
      envelope.argument_faults.emplace(path[1], std::move(fault));
    } else if (!envelope.envelope_fault) {
      envelope.envelope_fault = std::move(fault);
    }
  };
  for (const auto& path : repeated) {
    // A key repeated deeper than the envelope's own but outside the arguments
    // is no one's concern.
    if (path.size() == 1 || path[0] == "args") place(path, fmt::format("duplicate field `{}`", path.back()));
  }
  for (const auto& bad : bad_values) place(bad.path, bad.reason);
  return envelope;
}

// A text over the cap is only the start of a request (the headless shell
// keeps no more of a line than that), so an id read whole before the cut counts.
Json unreadable_request_id(std::string_view text) { return top_level_id(text, text.size() > kMaxRequestBytes); }

}  // namespace bm::shell
