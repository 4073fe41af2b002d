// Request texts read once, with repeated keys listed rather than refused, so
// each is reported where it belongs: in the envelope or in one argument.
#include "shell/request_envelope.h"

#include <fmt/format.h>

namespace bm::shell {
namespace {

// A forward-only walk over the top level of a JSON text: members are found by
// their brackets and quotes alone, so nothing inside a value can stop the walk
// (no depth limit: nesting is a counted stack, not recursion).
class TopLevelWalk {
 public:
  explicit TopLevelWalk(std::string_view text) : s_(text) {}

  // The id of the object, null when there is none; nullopt when the text is
  // not one object.
  std::optional<Json> id_of_object() {
    Json id = nullptr;
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
      do {
        blank();
        const std::size_t key_at = i_;
        if (!skip_string()) return std::nullopt;
        std::string_view key = s_.substr(key_at, i_ - key_at);
        if (!take(':')) return std::nullopt;
        blank();
        const std::size_t value_at = i_;
        if (!skip_value()) return std::nullopt;
        if (key == "\"id\"") {
          auto value = parse_json_strict(s_.substr(value_at, i_ - value_at));
          id = value ? std::move(*value) : Json(nullptr);
        }
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    blank();
    if (i_ != s_.size()) return std::nullopt;
    return id;
  }

 private:
  void blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    blank();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // From an opening quote to just past its closing quote.
  bool skip_string() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool skip_value() {
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') return skip_string();
    if (s_[i_] != '{' && s_[i_] != '[') {
      std::size_t start = i_;
      while (i_ < s_.size() && std::string_view(",}] \t\n\r").find(s_[i_]) == std::string_view::npos) ++i_;
      return i_ > start;
    }
    std::string open;  // the closing bracket each open one waits for
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        open.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != c) return false;
        open.pop_back();
        if (open.empty()) {
          ++i_;
          return true;
        }
      }
      ++i_;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string request_too_large_text() {
  return fmt::format("request too large: more than {} bytes", kMaxRequestBytes);
}

Result<RequestEnvelope> read_request_envelope(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return fail(AppError::msg(request_too_large_text()));
  std::vector<std::vector<std::string>> repeated;
  std::vector<JsonValueFault> bad_values;
  JsonReadOptions options;
  options.repeated_keys = &repeated;
  options.value_faults = &bad_values;
  BM_TRY(Json value, parse_json_strict(text, options));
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

Json unreadable_request_id(std::string_view text) {
  return TopLevelWalk(text).id_of_object().value_or(Json(nullptr));
}

}  // namespace bm::shell
