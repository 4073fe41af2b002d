// JSON conventions of the program: ordered compact output with shortest float
// forms, a strict reader for outside input, and a reader for small records that
// come either as objects or as positional arrays.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.h"

namespace bm {

using Json = nlohmann::ordered_json;

// A 32-bit float in the shortest decimal that reads back to the same float
// (0.1f is written 0.1); not-finite values are null.
Json json_f32(float v);
// A 64-bit float in its own shortest form; not-finite values are null.
Json json_f64(double v);
// An optional member: the value or null.
template <typename T>
Json json_opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string json_text(const Json& v);

struct JsonValueFault {
  std::vector<std::string> path;
  std::string reason;
};

// Where a text stops being JSON: the line and column (from 1, in bytes) of the
// first character the reader could not take, or `at_end` when the text ends
// before its value does.
struct JsonSyntaxPlace {
  size_t line = 1;
  size_t column = 1;
  bool at_end = false;
  bool operator==(const JsonSyntaxPlace&) const = default;
};

// Each listed fault costs one more reading of the text, so their number is bounded.
inline constexpr size_t kMaxValueFaults = 32;

struct JsonReadOptions {
  int max_depth = 127;
  // Keys that may repeat inside an object; the last value wins.
  std::set<std::string, std::less<>> duplicate_keys_keep_last;
  bool all_duplicates_keep_last = false;
  // When set, every repeated key keeps its last value and is listed here: the
  // members from the root down to the object that repeats it (array elements
  // by their index), then the key itself.
  std::vector<std::vector<std::string>>* repeated_keys = nullptr;
  // When set, a number too large for a 64-bit float does not refuse the
  // whole text: it is read as null and listed here (the path to it as for
  // repeated_keys, then the reader's reason), so the caller can refuse just
  // the member that holds it. Past kMaxValueFaults of them the text is refused.
  std::vector<JsonValueFault>* value_faults = nullptr;
  // When set, a text refused because it is not JSON at all (its syntax, a
  // NUL byte; not a limit of this reader such as the depth) also says here
  // where it stops being JSON.
  std::optional<JsonSyntaxPlace>* syntax_place = nullptr;
};

// Parses outside input: at most max_depth nested arrays/objects, nothing but
// white space after the value (a NUL byte included), duplicate keys refused
// unless allowed. Failures are Json errors.
Result<Json> parse_json_strict(std::string_view text, const JsonReadOptions& options = {});

// Type names used in error texts ("string", "integer", ...).
std::string json_type_phrase(const Json& v);

// Lenient member look-ups for replies from outside, where a missing member or
// one of the wrong type simply means "not given".
// The member, or nullptr when `object` is not an object or has no such key.
const Json* json_member(const Json& object, std::string_view key);
// The member's text when it is a string; absent otherwise.
std::optional<std::string> json_string_member(const Json& object, std::string_view key);

// Reads the members of one record, given as an object (keys in any order,
// unknown keys skipped) or as an array of exactly the members in order.
class RecordReader {
 public:
  static Result<RecordReader> open(const Json& value, std::string_view record,
                                   std::initializer_list<std::string_view> members);

  // Required members: missing or wrong type is a Json error.
  Result<int64_t> i64(std::string_view name) const;
  Result<uint64_t> u64(std::string_view name) const;
  Result<double> f64(std::string_view name) const;
  Result<float> f32(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::string> str(std::string_view name) const;
  // Optional members: missing and null both read as absent.
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const;
  Result<std::optional<std::string>> opt_str(std::string_view name) const;
  Result<std::optional<bool>> opt_bool(std::string_view name) const;
  Result<std::optional<double>> opt_f64(std::string_view name) const;
  // The raw member, or nullptr when missing.
  const Json* get(std::string_view name) const;
  // A required member of any type.
  Result<const Json*> require(std::string_view name) const;

 private:
  RecordReader(const Json* value, std::string record, std::vector<std::string_view> members)
      : value_(value), record_(std::move(record)), members_(std::move(members)) {}
  const Json* value_;
  std::string record_;
  std::vector<std::string_view> members_;
};

// Reads an array with `element` for each item; the first failure is returned.
// Given a mutable array, `element` gets mutable items (and may move from them).
template <typename T, typename J, typename F>
Result<std::vector<T>> json_array_of(J& v, F element);

// Conversions of one JSON value, with the same error texts as RecordReader.
Result<int64_t> json_to_i64(const Json& v);
Result<uint64_t> json_to_u64(const Json& v);
Result<double> json_to_f64(const Json& v);
// Any JSON number as the nearest 32-bit float (past the float range: infinity).
Result<float> json_to_f32(const Json& v);
Result<std::string> json_to_string(const Json& v);
Result<bool> json_to_bool(const Json& v);

template <typename T, typename J, typename F>
Result<std::vector<T>> json_array_of(J& v, F element) {
  static_assert(std::is_same_v<std::remove_const_t<J>, Json>);
  if (!v.is_array())
    return fail(AppError::json("invalid type: " + json_type_phrase(v) + ", expected a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (auto& e : v) {
    BM_TRY(T item, element(e));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace bm
