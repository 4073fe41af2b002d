// The top-level walk behind top_level_id.
#include "core/json_top_level.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace bm {
namespace {

// A forward-only walk over the top level of a JSON text: members are found by
// their brackets and quotes alone, so nothing inside a value can stop the walk
// (no depth limit: nesting is a counted stack, not recursion).
class TopLevelWalk {
 public:
  TopLevelWalk(std::string_view text, bool cut) : s_(text), cut_(cut) {}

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
          id_text_ = s_.substr(value_at, i_ - value_at);
          auto value = parse_json_strict(id_text_);
          id = value ? std::move(*value) : Json(nullptr);
          // What follows the cut cannot be seen: the id read whole is all
          // there is to know.
          if (cut_) return id;
        }
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    blank();
    if (i_ != s_.size()) return std::nullopt;
    return id;
  }

  // The text of the last "id" member the walk passed, as it stands.
  std::string_view id_text() const { return id_text_; }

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
      // A bare value that runs into the cut may be longer than what is seen.
      if (cut_ && i_ == s_.size()) return false;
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
  bool cut_;
  std::size_t i_ = 0;
  std::string_view id_text_;
};

// An integer literal of JSON ("-"? then digits without a leading zero) that
// neither int64_t nor uint64_t holds.
bool is_wide_integer(std::string_view t) {
  std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  if (t[0] == '-') {
    int64_t v;
    return std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc::result_out_of_range;
  }
  uint64_t v;
  return std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc::result_out_of_range;
}

}  // namespace

Json top_level_id(std::string_view text, bool cut) {
  return TopLevelWalk(text, cut).id_of_object().value_or(Json(nullptr));
}

std::optional<std::string> top_level_wide_id(std::string_view text, bool cut) {
  TopLevelWalk walk(text, cut);
  auto id = walk.id_of_object();
  if (!id || !id->is_number_float() || !is_wide_integer(walk.id_text())) return std::nullopt;
  return std::string(walk.id_text());
}

}  // namespace bm
