// Invariants of the strict JSON reader on any input.
#include <nlohmann/json.hpp>

#include <string_view>

#include "core/json.h"
#include "fuzz_checks.h"

namespace bm::fuzz {

namespace {

int depth(const Json& v) {
  int d = 0;
  if (v.is_array() || v.is_object())
    for (const auto& e : v) d = std::max(d, depth(e));
  return (v.is_array() || v.is_object()) ? d + 1 : d;
}

}  // namespace

std::optional<std::string> check_json_strict(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonReadOptions keep_last;
  keep_last.all_duplicates_keep_last = true;
  auto strict = parse_json_strict(text);
  auto lenient = parse_json_strict(text, keep_last);
  if (strict && !lenient) return "accepted only when repeated keys are refused";
  if (!lenient) return std::nullopt;
  if (strict && *strict != *lenient) return "repeated-key setting changed a value without repeats";

  // Valid JSON has no raw NUL anywhere: inside a string it must be escaped,
  // outside one it is junk.
  if (text.find('\0') != std::string_view::npos) return "accepted a text holding a NUL byte";
  // nlohmann reads the whole text (anything after the value is an error).
  Json reference = Json::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded()) return "accepted what nlohmann refuses";
  if (reference != *lenient) return "read a different value than nlohmann";
  if (depth(*lenient) > JsonReadOptions{}.max_depth) return "nesting past the limit accepted";

  std::string again = lenient->dump();
  auto back = parse_json_strict(again, keep_last);
  if (!back) return "its own serialisation does not read back: " + back.error().message();
  if (*back != *lenient) return "serialisation changed the value";
  return std::nullopt;
}

}  // namespace bm::fuzz
