// The one reader of the helper's JSON Lines replies.
#include "core/helper_reply.h"

#include "core/text.h"
#include "core/utf8.h"

namespace bm {

// Cuts the captured output into lines, lets parse_helper_line decide which of them count, and
// sorts those by type into an answer or an error message.
HelperReply read_helper_reply(std::string_view stdout_bytes, std::string_view answer_type) {
  HelperReply reply;
  // Owns the bytes that rest and line point into, so it has to outlive the loop.
  const std::string text = utf8_replacing_invalid(stdout_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto v = parse_helper_line(line);
    if (!v) continue;
    auto type = json_string_member(*v, "type");
    // No check is needed before the dereference: parse_helper_line returns only objects whose
    // "type" is a string.
    if (*type == answer_type) {
      reply.answer = std::move(*v);
      return reply;
    }
    // An error line without a text message leaves an earlier message in place.
    if (*type == "error")
      if (auto message = json_string_member(*v, "message")) reply.error = std::move(message);
  }
  return reply;
}

std::optional<Json> parse_helper_line(std::string_view raw) {
  const std::string text = utf8_replacing_invalid(raw);
  std::string_view line = trim_ascii_space(text);
  if (line.empty()) return std::nullopt;
  auto v = parse_json_strict(line, JsonReadOptions{.all_duplicates_keep_last = true});
  if (!v || !v->is_object() || !json_string_member(*v, "type")) return std::nullopt;
  return std::move(*v);
}

}  // namespace bm
