// Strict JSON reading on nlohmann's SAX parser and the shortest-float writing rules.
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace bm {

Json json_f32(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  *res.ptr = '\0';
  // The shortest float text, read as a double, prints back as the same text.
  return Json(std::strtod(buf, nullptr));
}

Json json_f64(double v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(v);
}

std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_string_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string json_type_phrase(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json_text(v));
    case Json::value_t::string:
      return fmt::format("string {}", json_text(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::string strip_nlohmann_prefix(std::string text) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(Json& root, const JsonReadOptions& options) : root_(root), options_(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    Json* obj = place(Json::object());
    stack_.push_back(Frame{obj, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      if (options_.repeated_keys) {
        options_.repeated_keys->push_back(path_to(k));
      } else if (!options_.all_duplicates_keep_last &&
                 options_.duplicate_keys_keep_last.count(k) == 0) {
        error_ = fmt::format("duplicate field `{}`", k);
        return false;
      }
    }
    f.key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    Json* arr = place(Json::array());
    stack_.push_back(Frame{arr, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      error_ = strip_nlohmann_prefix(ex.what());
      error_at_ = position;
      syntax_ = dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr;
      // 406: a number past the float range; the parser stops right after it.
      if (ex.id == 406 && position >= last_token.size())
        overflow_ = Overflow{value_path(), position - last_token.size(), last_token.size()};
    }
    return false;
  }

  // A number too large to read, where it sits in the text and in the tree.
  struct Overflow {
    std::vector<std::string> path;
    size_t start = 0;
    size_t length = 0;
  };
  const std::optional<Overflow>& overflow() const { return overflow_; }

  const std::string& error() const { return error_; }
  // Characters read when the parser found its error; past the text's end
  // when the text ended too soon.
  std::size_t error_at() const { return error_at_; }
  // The error is the text's syntax, not a number out of range or a limit.
  bool syntax() const { return syntax_; }

 private:
  struct Frame {
    Json* node;
    std::string key;
    std::unordered_set<std::string> keys;
  };

  // The members from the root to the open object, then `key`.
  std::vector<std::string> path_to(const std::string& key) const {
    std::vector<std::string> path;
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      path.push_back(f.node->is_array() ? std::to_string(f.node->size() - 1) : f.key);
    }
    path.push_back(key);
    return path;
  }

  // The path of the value about to be placed.
  std::vector<std::string> value_path() const {
    if (stack_.empty()) return {};
    const Frame& top = stack_.back();
    return path_to(top.node->is_array() ? std::to_string(top.node->size()) : top.key);
  }

  bool enter() {
    if (++depth_ > options_.max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Pointers on the stack stay valid: a container only grows while none of
  // its children is open.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    Json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }

  Json& root_;
  const JsonReadOptions& options_;
  std::vector<Frame> stack_;
  int depth_ = 0;
  std::string error_;
  std::size_t error_at_ = 0;
  bool syntax_ = false;
  std::optional<Overflow> overflow_;
};

// Line and column of the character at a byte offset, counted as the parser's
// messages count them; an offset past the text is its end.
JsonSyntaxPlace place_of(std::string_view text, size_t offset) {
  JsonSyntaxPlace place;
  place.at_end = offset >= text.size();
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++place.line;
      place.column = 1;
    } else {
      ++place.column;
    }
  }
  return place;
}

// The verdict of the last reading: a NUL byte reached before any error is the error.
Result<Json> finish_strict_parse(std::string_view text, size_t nul, std::string_view value_text, bool ok,
                                 const StrictBuilder& builder, Json root,
                                 std::optional<JsonSyntaxPlace>* syntax_place) {
  bool error_before_nul = !ok && !builder.error().empty() && builder.error_at() <= value_text.size();
  if (nul != std::string_view::npos && !error_before_nul) {
    JsonSyntaxPlace place = place_of(text, nul);
    if (syntax_place) *syntax_place = place;
    return fail(AppError::json(fmt::format("parse error at line {}, column {}: syntax error - unexpected NUL byte",
                                           place.line, place.column)));
  }
  // The parser counts the character it failed on as read.
  if (!ok && builder.syntax() && syntax_place)
    *syntax_place = place_of(value_text, builder.error_at() > 0 ? builder.error_at() - 1 : 0);
  if (!ok) {
    return fail(AppError::json(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return root;
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, const JsonReadOptions& options) {
  // The parser takes a NUL byte for the end of its input. JSON has no place
  // for a raw NUL (inside a string it must be escaped), so the text is read up
  // to the first one and the NUL itself is the error, unless one comes first.
  size_t nul = text.find('\0');
  std::string_view value_text = text.substr(0, nul);
  Json root;
  const size_t repeated_before = options.repeated_keys ? options.repeated_keys->size() : 0;
  const size_t faults_before = options.value_faults ? options.value_faults->size() : 0;
  // The parser cannot go on past an overflowing number, so each one is
  // blanked out as "null" (padded to its length, so later positions hold)
  // and the text is read again.
  std::string patched;
  bool ok = false;
  for (;;) {
    if (options.repeated_keys) options.repeated_keys->resize(repeated_before);
    StrictBuilder builder(root, options);
    try {
      ok = Json::sax_parse(value_text.begin(), value_text.end(), &builder,
                           Json::input_format_t::json, true);
    } catch (const std::exception& e) {
      return fail(AppError::json(strip_nlohmann_prefix(e.what())));
    }
    const auto& overflow = builder.overflow();
    if (ok || !options.value_faults || !overflow || overflow->length < 4 ||
        options.value_faults->size() - faults_before >= kMaxValueFaults)
      return finish_strict_parse(text, nul, value_text, ok, builder, std::move(root), options.syntax_place);
    options.value_faults->push_back(JsonValueFault{overflow->path, builder.error()});
    if (patched.empty()) patched.assign(value_text);
    patched.replace(overflow->start, overflow->length, "null" + std::string(overflow->length - 4, ' '));
    value_text = patched;
    root = Json();
  }
}

namespace {

AppError wrong_type(const Json& v, std::string_view expected) {
  return AppError::json(fmt::format("invalid type: {}, expected {}", json_type_phrase(v), expected));
}

}  // namespace

Result<int64_t> json_to_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected i64", u)));
  }
  return fail(wrong_type(v, "i64"));
}

Result<uint64_t> json_to_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected u64", i)));
  }
  return fail(wrong_type(v, "u64"));
}

Result<double> json_to_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return fail(wrong_type(v, "f64"));
}

Result<float> json_to_f32(const Json& v) {
  BM_TRY(double d, json_to_f64(v));
  // Converting a double past the float range is undefined behaviour; nearest
  // rounding sends it to the largest float or, from half an ulp above that, to
  // infinity.
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  if (std::isfinite(d) && std::abs(d) > std::numeric_limits<float>::max()) {
    const float big = std::abs(d) >= kRoundsToInfinity ? std::numeric_limits<float>::infinity()
                                                       : std::numeric_limits<float>::max();
    return std::signbit(d) ? -big : big;
  }
  return static_cast<float>(d);
}

Result<std::string> json_to_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(wrong_type(v, "a string"));
}

Result<bool> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(wrong_type(v, "a boolean"));
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record,
                                        std::initializer_list<std::string_view> members) {
  std::vector<std::string_view> names(members);
  if (value.is_object()) return RecordReader(&value, std::string(record), std::move(names));
  if (value.is_array()) {
    if (value.size() != names.size()) {
      return fail(AppError::json(fmt::format("invalid length {}, expected struct {} with {} elements",
                                             value.size(), record, names.size())));
    }
    return RecordReader(&value, std::string(record), std::move(names));
  }
  return fail(wrong_type(value, fmt::format("struct {}", record)));
}

const Json* RecordReader::get(std::string_view name) const {
  if (value_->is_object()) {
    auto it = value_->find(name);
    return it == value_->end() ? nullptr : &*it;
  }
  for (size_t i = 0; i < members_.size(); ++i)
    if (members_[i] == name) return &(*value_)[i];
  return nullptr;
}

Result<const Json*> RecordReader::require(std::string_view name) const {
  const Json* v = get(name);
  if (!v) return fail(AppError::json(fmt::format("missing field `{}`", name)));
  return v;
}

namespace {
template <typename T, typename F>
Result<T> required(const RecordReader& r, std::string_view name, F convert) {
  auto v = r.require(name);
  if (!v) return fail(v.error());
  return convert(**v);
}
template <typename T, typename F>
Result<std::optional<T>> optional_member(const RecordReader& r, std::string_view name, F convert) {
  const Json* v = r.get(name);
  if (!v || v->is_null()) return std::optional<T>();
  auto c = convert(*v);
  if (!c) return fail(c.error());
  return std::optional<T>(std::move(*c));
}
}  // namespace

Result<int64_t> RecordReader::i64(std::string_view name) const {
  return required<int64_t>(*this, name, json_to_i64);
}
Result<uint64_t> RecordReader::u64(std::string_view name) const {
  return required<uint64_t>(*this, name, json_to_u64);
}
Result<double> RecordReader::f64(std::string_view name) const {
  return required<double>(*this, name, json_to_f64);
}
Result<float> RecordReader::f32(std::string_view name) const {
  return required<float>(*this, name, json_to_f32);
}
Result<bool> RecordReader::boolean(std::string_view name) const {
  return required<bool>(*this, name, json_to_bool);
}
Result<std::string> RecordReader::str(std::string_view name) const {
  return required<std::string>(*this, name, json_to_string);
}
Result<std::optional<int64_t>> RecordReader::opt_i64(std::string_view name) const {
  return optional_member<int64_t>(*this, name, json_to_i64);
}
Result<std::optional<std::string>> RecordReader::opt_str(std::string_view name) const {
  return optional_member<std::string>(*this, name, json_to_string);
}
Result<std::optional<bool>> RecordReader::opt_bool(std::string_view name) const {
  return optional_member<bool>(*this, name, json_to_bool);
}
Result<std::optional<double>> RecordReader::opt_f64(std::string_view name) const {
  return optional_member<double>(*this, name, json_to_f64);
}

}  // namespace bm
