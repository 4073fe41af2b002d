// Defaults, written form and reading rules of the Settings record. One
// unreadable value anywhere makes the whole record unreadable; there is no
// per-key fallback.
#include "store/settings.h"

#include <array>
#include <cmath>
#include <set>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "store/records.h"

namespace bm::store {

namespace {

// ---- named value sets ----

struct Accepted {
  // Compared whole and byte for byte by read_named, so "Slate" or " slate" does not match "slate".
  std::string_view text;
  // Zero-based position in ValueSet::members and, at the same time, the numeric value of the
  // enumerator. Several texts may share one member, but the number must name an existing
  // enumerator because read_named casts it without a check.
  int member;
};

// E is not used by any field. It ties the table to its enum, so read_named returns the right type
// and member_text refuses a value of another enum at compile time.
template <typename E>
struct ValueSet {
  std::string_view type_name;
  // member_text indexes this span with the enumerator's numeric value, so a member added in the
  // middle of an enum must be added at the same place here, and the numbers in the accepted list
  // must be shifted with it.
  std::span<const std::string_view> members;  // written texts, in member order
  // The order does not affect matching, but it is the order in which unknown_variant receives the
  // texts for its error.
  std::span<const Accepted> accepted;          // every text reading takes, in listing order
};

constexpr std::string_view kThemes[] = {"slate", "clay", "cobalt", "ivory"};
// Reading takes nine texts for four members: "dark", "light" and "system" give Slate, "bear" gives
// Clay and "things" gives Cobalt. Writing uses kThemes alone, so a record read with "bear" is
// written back with "clay".
constexpr Accepted kThemeAccepted[] = {{"dark", 0},  {"light", 0}, {"slate", 0},
                                       {"system", 0}, {"bear", 1},  {"clay", 1},
                                       {"cobalt", 2}, {"things", 2}, {"ivory", 3}};
constexpr std::string_view kReadingSizes[] = {"sm", "md", "lg"};
constexpr Accepted kReadingSizeAccepted[] = {{"sm", 0}, {"md", 1}, {"lg", 2}};
constexpr std::string_view kInspectorTabs[] = {"ask", "speakers", "activity"};
constexpr Accepted kInspectorTabAccepted[] = {{"ask", 0}, {"speakers", 1}, {"activity", 2}};
constexpr std::string_view kTranscribeKinds[] = {"local", "groq", "openai", "deepgram",
                                                 "own-server"};
constexpr Accepted kTranscribeAccepted[] = {
    {"local", 0}, {"groq", 1}, {"openai", 2}, {"deepgram", 3}, {"own-server", 4}};
// The order differs from kTranscribeKinds: "groq" is member 3 here but 1 there. The two tables
// follow their own enums and cannot be merged or copied from one another.
constexpr std::string_view kAnswerKinds[] = {"local", "anthropic", "openai", "groq",
                                             "own-server"};
constexpr Accepted kAnswerAccepted[] = {
    {"local", 0}, {"anthropic", 1}, {"openai", 2}, {"groq", 3}, {"own-server", 4}};
constexpr std::string_view kInkTiers[] = {"auto", "vendor-only", "vision-only", "force-llm"};
constexpr Accepted kInkTierAccepted[] = {
    {"auto", 0}, {"vendor-only", 1}, {"vision-only", 2}, {"force-llm", 3}};
constexpr std::string_view kDateFormats[] = {"mdy", "dmy", "ymd"};
constexpr Accepted kDateFormatAccepted[] = {{"mdy", 0}, {"dmy", 1}, {"ymd", 2}};
constexpr std::string_view kTimeFormats[] = {"h12", "h24"};
constexpr Accepted kTimeFormatAccepted[] = {{"h12", 0}, {"h24", 1}};
constexpr std::string_view kNarrateKinds[] = {"local", "deepgram"};
constexpr Accepted kNarrateAccepted[] = {{"local", 0}, {"deepgram", 1}};
constexpr std::string_view kEmbedKinds[] = {"local", "own-server"};
constexpr Accepted kEmbedAccepted[] = {{"local", 0}, {"own-server", 1}};

// The sets hold only views of the arrays above, which have static storage, so the spans stay valid
// for the whole run. The type name is used only in the error for a value that is not a string.
constexpr ValueSet<Theme> kThemeSet{"Theme", kThemes, kThemeAccepted};
constexpr ValueSet<ReadingSize> kReadingSizeSet{"ReadingSize", kReadingSizes, kReadingSizeAccepted};
constexpr ValueSet<InspectorTab> kInspectorTabSet{"InspectorTab", kInspectorTabs,
                                                  kInspectorTabAccepted};
constexpr ValueSet<TranscribeProviderKind> kTranscribeSet{"TranscribeProviderKind",
                                                          kTranscribeKinds, kTranscribeAccepted};
constexpr ValueSet<AnswerProviderKind> kAnswerSet{"AnswerProviderKind", kAnswerKinds,
                                                  kAnswerAccepted};
constexpr ValueSet<InkTier> kInkTierSet{"InkTier", kInkTiers, kInkTierAccepted};
constexpr ValueSet<DateFormat> kDateFormatSet{"DateFormat", kDateFormats, kDateFormatAccepted};
constexpr ValueSet<TimeFormat> kTimeFormatSet{"TimeFormat", kTimeFormats, kTimeFormatAccepted};
constexpr ValueSet<NarrateProviderKind> kNarrateSet{"NarrateProviderKind", kNarrateKinds,
                                                    kNarrateAccepted};
constexpr ValueSet<EmbedProviderKind> kEmbedSet{"EmbedProviderKind", kEmbedKinds, kEmbedAccepted};

// Turns a JSON string into an enumerator by a linear search of set.accepted. A value of another
// JSON type and an unknown text fail with different errors; neither falls back to a default.
template <typename E>
Result<E> read_named(const Json& v, const ValueSet<E>& set) {
  if (!v.is_string()) {
    return fail(AppError::json(
        fmt::format("invalid type: {}, expected enum {}", json_type_phrase(v), set.type_name)));
  }
  const auto& text = v.get_ref<const std::string&>();
  for (const Accepted& a : set.accepted) {
    if (a.text == text) return static_cast<E>(a.member);
  }
  // Reached only when nothing matched. The list given to the error holds every accepted text, so
  // for a theme it names "dark" and "bear" as well as the four written ones.
  std::vector<std::string_view> texts;
  for (const Accepted& a : set.accepted) texts.push_back(a.text);
  return fail(unknown_variant(text, texts));
}

// The reverse of read_named. The value must be a declared enumerator, since the index is not
// range-checked. The returned view points at a string literal, so callers may keep it.
template <typename E>
std::string_view member_text(E v, const ValueSet<E>& set) {
  return set.members[static_cast<size_t>(v)];
}

// ---- values ----

// A rate that is not finite would be written as null, which no reader takes
// back: the next load would reset every preference.
Result<double> read_finite_f64(const Json& v) {
  BM_TRY(double d, json_to_f64(v));
  // This test also guards the playbackRate of a record handed over as a JSON value, which has not
  // gone through the text parser and may hold an infinity or NaN.
  if (!std::isfinite(d)) return fail(AppError::json("invalid value: a number that is not finite, expected f64"));
  return d;
}

// Takes JSON integers only: 216 is read, while 216.0 is stored as a float and fails as an invalid
// type. An integer outside the range fails as an invalid value instead.
Result<uint32_t> read_u32(const Json& v) {
  if (v.is_number_integer()) {
    // is_number_integer is true for signed and unsigned storage alike. The sign is looked at only
    // for signed storage, because an unsigned value of 2^63 or more would come out negative as
    // int64_t.
    bool negative = !v.is_number_unsigned() && v.get<int64_t>() < 0;
    // The comparison is made in 64 bits before narrowing, so 4294967295 is accepted and 4294967296
    // is refused rather than wrapping to 0.
    if (!negative && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
    return fail(AppError::json(
        fmt::format("invalid value: {}, expected u32", json_type_phrase(v))));
  }
  return fail(AppError::json(fmt::format("invalid type: {}, expected u32", json_type_phrase(v))));
}

// A null is a valid value here and means that nothing is chosen; it leaves the optional empty
// instead of failing the record.
Result<std::optional<std::string>> read_opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = json_to_string(v);
  // The error has to be taken out and wrapped again, because the inner Result holds a different
  // value type from the one returned.
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Keeps the order and any repeated entries. The first element that cannot be read fails the whole
// list, and the elements gathered so far are dropped.
Result<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) {
    return fail(
        AppError::json(fmt::format("invalid type: {}, expected a sequence", json_type_phrase(v))));
  }
  std::vector<std::string> out;
  for (const Json& e : v) {
    auto s = json_to_string(e);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Any key is allowed, only the values are checked. The std::map puts the keys in byte order
// whatever order the object had, which is also the order settings_to_json writes them in.
Result<std::map<std::string, bool>> read_bool_map(const Json& v) {
  if (!v.is_object()) {
    return fail(AppError::json(fmt::format("invalid type: {}, expected a map", json_type_phrase(v))));
  }
  std::map<std::string, bool> out;
  for (const auto& [k, e] : v.items()) {
    auto b = json_to_bool(e);
    if (!b) return fail(b.error());
    out[k] = *b;
  }
  return out;
}

AppError missing_field(std::string_view name) {
  return AppError::json(fmt::format("missing field `{}`", name));
}

AppError not_a_struct(const Json& v, std::string_view name) {
  return AppError::json(fmt::format("invalid type: {}, expected struct {}", json_type_phrase(v), name));
}

// Assigns a read value to its field, or passes the failure on.
template <typename T, typename R>
Status assign(T& field, R&& result) {
  // On failure the field keeps the value it had. The readers below give up at that point, so that
  // value is never returned.
  if (!result) return fail(result.error());
  // The value is moved out of the result, so callers pass the reader's temporary directly. When
  // the field is a std::optional, this assignment also marks its key as present.
  field = std::move(*result);
  return {};
}

// ---- probes and model servers ----

Result<SpeechProbe> speech_probe_from_json(const Json& v) {
  if (!v.is_object()) return fail(not_a_struct(v, "SpeechProbe"));
  // Optionals keep a key that is absent apart from one that holds false, 0 or an empty string:
  // {"supported": false} counts as given, {} does not.
  std::optional<bool> supported;
  std::optional<std::string> base_url;
  std::optional<int64_t> checked_at;
  for (const auto& [k, e] : v.items()) {
    Status s;
    // A key that matches no branch leaves s in its default state, which is success, so unknown
    // keys are skipped. New branches must assign s, or a failed read goes unnoticed.
    if (k == "supported") s = assign(supported, json_to_bool(e));
    else if (k == "baseUrl") s = assign(base_url, json_to_string(e));
    else if (k == "checkedAt") s = assign(checked_at, json_to_i64(e));
    if (!s) return fail(s.error());
  }
  // All three keys are required. They are checked in a fixed order after the loop, so an empty
  // object always reports "supported", whatever else is absent.
  if (!supported) return fail(missing_field("supported"));
  if (!base_url) return fail(missing_field("baseUrl"));
  if (!checked_at) return fail(missing_field("checkedAt"));
  return SpeechProbe{*supported, std::move(*base_url), *checked_at};
}

// Works like speech_probe_from_json, with all five keys required. A probe that lacks one fails its
// model server, and through read_endpoints the whole record.
Result<EmbedProbe> embed_probe_from_json(const Json& v) {
  if (!v.is_object()) return fail(not_a_struct(v, "EmbedProbe"));
  std::optional<bool> supported;
  std::optional<int64_t> dims;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<int64_t> checked_at;
  for (const auto& [k, e] : v.items()) {
    Status s;
    if (k == "supported") s = assign(supported, json_to_bool(e));
    else if (k == "dims") s = assign(dims, json_to_i64(e));
    else if (k == "baseUrl") s = assign(base_url, json_to_string(e));
    else if (k == "model") s = assign(model, json_to_string(e));
    else if (k == "checkedAt") s = assign(checked_at, json_to_i64(e));
    if (!s) return fail(s.error());
  }
  if (!supported) return fail(missing_field("supported"));
  if (!dims) return fail(missing_field("dims"));
  if (!base_url) return fail(missing_field("baseUrl"));
  if (!model) return fail(missing_field("model"));
  if (!checked_at) return fail(missing_field("checkedAt"));
  return EmbedProbe{*supported, *dims, std::move(*base_url), std::move(*model), *checked_at};
}

// Separates "never checked", stored as null, from a probe that has to be complete. P must be named
// by the caller, as it cannot be deduced from the reader passed in.
template <typename P, typename F>
Result<std::optional<P>> read_opt_probe(const Json& v, F read) {
  if (v.is_null()) return std::optional<P>();
  auto p = read(v);
  if (!p) return fail(p.error());
  return std::optional<P>(std::move(*p));
}

// The keys written here must be the ones speech_probe_from_json requires and kSpeechProbeKeys
// lists. A key renamed in one place only makes a saved record unreadable or lets its repeats pass.
Json speech_probe_json(const SpeechProbe& p) {
  Json o = Json::object();
  o["supported"] = p.supported;
  o["baseUrl"] = p.base_url;
  o["checkedAt"] = p.checked_at;
  return o;
}

// Bound to embed_probe_from_json and kEmbedProbeKeys in the same way; all five keys are written
// because the reader accepts no gaps.
Json embed_probe_json(const EmbedProbe& p) {
  Json o = Json::object();
  o["supported"] = p.supported;
  o["dims"] = p.dims;
  o["baseUrl"] = p.base_url;
  o["model"] = p.model;
  o["checkedAt"] = p.checked_at;
  return o;
}

// One server that cannot be read fails the list. The servers keep their order, and their ids are
// not compared with one another.
Result<std::vector<ModelEndpoint>> read_endpoints(const Json& v) {
  if (!v.is_array()) {
    return fail(
        AppError::json(fmt::format("invalid type: {}, expected a sequence", json_type_phrase(v))));
  }
  std::vector<ModelEndpoint> out;
  for (const Json& e : v) {
    auto ep = model_endpoint_from_json(e);
    if (!ep) return fail(ep.error());
    out.push_back(std::move(*ep));
  }
  return out;
}

// ---- duplicate keys in stored text ----

constexpr std::string_view kSettingsKeys[] = {
    "theme", "translucent", "readingSize", "sidebarWidth", "listWidth", "inspectorWidth",
    "inspectorOpen", "inspectorTab", "sidebarOpen", "sourceCardExpanded", "clipShortcutEnabled",
    "clipShortcut", "clipCopyToClipboard", "transcribeProvider", "answerProvider",
    "whisperModel", "inkTier", "anthropicModel", "openaiModel", "groqModel",
    "timeMachineBackup", "launchAtLogin", "checkForUpdates", "dateFormat", "timeFormat",
    "playbackRate", "hideFillers", "autoSync", "syncIntervalMinutes", "hiddenTags",
    "narrationVoice", "narrateProvider", "narrateVoiceCloud", "modelEndpoints",
    "transcribeEndpointId", "answerEndpointId", "embedProvider", "embedEndpointId"};
// Must list the keys that model_endpoint_from_json reads. A field left out here would not be
// refused when repeated; the last value would win silently.
constexpr std::string_view kEndpointKeys[] = {
    "id", "name", "baseUrl", "model", "contextTokens", "sttModel", "speech", "embedModel",
    "embedQueryPrefix", "embedPassagePrefix", "embedding"};
constexpr std::string_view kSpeechProbeKeys[] = {"supported", "baseUrl", "checkedAt"};
constexpr std::string_view kEmbedProbeKeys[] = {"supported", "dims", "baseUrl", "model",
                                                "checkedAt"};

// A linear scan is enough for these short lists. The match is exact, as in the readers, so a key
// they would skip is not held to the no-repeat rule.
bool listed(std::span<const std::string_view> keys, const std::string& k) {
  for (auto key : keys)
    if (key == k) return true;
  return false;
}

// Checks syntax, nesting depth and repeated keys where the record forbids
// them: the record's own keys, a model server's fields and a probe's fields.
// Keys that are skipped anyway, and the entries of sourceCardExpanded, may
// repeat.
class DuplicateCheck : public nlohmann::json_sax<Json> {
 public:
  // Scalars carry nothing this check needs. Returning true tells the parser to go on; false from
  // any handler stops it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  // JSON text has no binary values; the handler exists because the base class declares it pure
  // virtual.
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The parser reports a key only inside an open object, so there is at least one frame here.
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // Stored before the early return, for unlisted keys too, because open() uses it to classify
    // the next container. Otherwise, in {"modelEndpoints": null, "other": [{}]}, the array under
    // "other" would be taken for the server list.
    f.key = k;
    if (f.keys.empty() || !listed(f.keys, k)) return true;
    // insert reports false in second when the key is already in the set, which is the repeat being
    // looked for.
    if (!f.seen.insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // A message that is already set is kept, so a more exact cause is not replaced by the parser's
    // own.
    if (error_.empty()) {
      std::string what = ex.what();
      auto close = what.find("] ");
      error_ = close == std::string::npos ? what : what.substr(close + 2);
    }
    return false;
  }
  // Empty unless a handler has stopped the parse with a message; parse_settings supplies a general
  // text for that case.
  const std::string& error() const { return error_; }

 private:
  // The place of an open container in the record. EndpointList has no keys of its own; it is there
  // so that objects directly inside that array can be recognised as model servers. Other covers
  // everything without a repeat rule.
  enum class Level { Other, Record, EndpointList, Endpoint, SpeechProbe, EmbedProbe };
  // State of one open container, from its start event to its end event.
  struct Frame {
    Level level;
    bool object;
    std::span<const std::string_view> keys;  // keys that must not repeat
    // The latest key met in this object. It stays empty for an array.
    std::string key;
    // Holds listed keys only, since key() returns before the insert for the rest.
    std::set<std::string> seen;
  };

  bool open(bool object) {
    // The 127th nested container is still accepted and the 128th is refused. As this pass runs
    // first, deeper text never reaches the pass that builds the value tree.
    if (frames_.size() >= 127) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Level parent = frames_.empty() ? Level::Other : frames_.back().level;
    // Refers into frames_.back(), so it may be used only until the push_back below, which can move
    // the frames. The empty_ member gives the outermost container a string to refer to.
    const std::string& key = frames_.empty() ? empty_ : frames_.back().key;
    // The level follows from the parent's level and key. {"modelEndpoints": [{"speech": {}}]}
    // opens Record, EndpointList, Endpoint and SpeechProbe in turn. No rule starts from Other once
    // a container is open, so everything below a skipped key stays Other, even an object named
    // "speech".
    Level level = Level::Other;
    if (frames_.empty() && object) level = Level::Record;
    else if (parent == Level::Record && key == "modelEndpoints" && !object) level = Level::EndpointList;
    else if (parent == Level::EndpointList && object) level = Level::Endpoint;
    else if (parent == Level::Endpoint && key == "speech" && object) level = Level::SpeechProbe;
    else if (parent == Level::Endpoint && key == "embedding" && object) level = Level::EmbedProbe;

    std::span<const std::string_view> keys;
    // Other and EndpointList leave the span empty, which key() takes as permission to repeat.
    // sourceCardExpanded falls under Other and gets its exemption this way.
    switch (level) {
      case Level::Record: keys = kSettingsKeys; break;
      case Level::Endpoint: keys = kEndpointKeys; break;
      case Level::SpeechProbe: keys = kSpeechProbeKeys; break;
      case Level::EmbedProbe: keys = kEmbedProbeKeys; break;
      default: break;
    }
    // Each frame starts with its own empty seen set, so two servers in the list may both have an
    // "id"; only a second "id" within one server is a repeat.
    frames_.push_back(Frame{level, object, keys, {}, {}});
    return true;
  }
  // Brings back the parent's frame with its key and seen set untouched, so a repeat is still found
  // when other containers lie between the two uses of a key.
  bool close() {
    frames_.pop_back();
    return true;
  }

  // The innermost open container is last; the size is the current nesting depth.
  std::vector<Frame> frames_;
  std::string error_;
  const std::string empty_;
};

}  // namespace

std::string_view to_text(Theme v) { return member_text(v, kThemeSet); }
std::string_view to_text(ReadingSize v) { return member_text(v, kReadingSizeSet); }
std::string_view to_text(InspectorTab v) { return member_text(v, kInspectorTabSet); }
std::string_view to_text(TranscribeProviderKind v) { return member_text(v, kTranscribeSet); }

// Wraps the text in a Json string so that matching and error wording come from read_named, the
// same as for the stored "transcribeProvider" value.
Result<TranscribeProviderKind> parse_transcribe_provider_kind(std::string_view text) {
  return read_named(Json(text), kTranscribeSet);
}

std::string_view to_text(AnswerProviderKind v) { return member_text(v, kAnswerSet); }
std::string_view to_text(InkTier v) { return member_text(v, kInkTierSet); }

// Accepts "auto" and {"auto": null} as the same tier. Only the plain string is ever written, so
// the map form turns into a string at the next save.
Result<InkTier> deserialize_ink_tier(const Json& value) {
  if (value.is_string()) return read_named(value, kInkTierSet);
  if (value.is_object()) {
    // An empty map and a map with two or more keys both fail here, which also makes sure that
    // begin() below points at an entry.
    if (value.size() != 1) return fail(AppError::json("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    // The value is checked before the key, so {"nonsense": 1} is reported for its value and
    // {"nonsense": null} for its unknown name.
    if (!it.value().is_null()) {
      return fail(AppError::json(
          fmt::format("invalid type: {}, expected unit variant", json_type_phrase(it.value()))));
    }
    return read_named(Json(it.key()), kInkTierSet);
  }
  return fail(
      AppError::json(fmt::format("invalid type: {}, expected string or map", json_type_phrase(value))));
}
std::string_view to_text(DateFormat v) { return member_text(v, kDateFormatSet); }
std::string_view to_text(TimeFormat v) { return member_text(v, kTimeFormatSet); }
std::string_view to_text(NarrateProviderKind v) { return member_text(v, kNarrateSet); }
std::string_view to_text(EmbedProviderKind v) { return member_text(v, kEmbedSet); }

// The defaults are the member initialisers in the header. settings_from_json starts from the same
// values, so reading an empty object gives an equal record.
Settings default_settings() { return Settings{}; }

Json model_endpoint_to_json(const ModelEndpoint& e) {
  Json o = Json::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["baseUrl"] = e.base_url;
  o["model"] = e.model;
  o["contextTokens"] = e.context_tokens;
  o["sttModel"] = e.stt_model;
  // Both branches have to be Json for the conditional to compile. The explicit null is what
  // read_opt_probe turns back into an empty optional.
  o["speech"] = e.speech ? speech_probe_json(*e.speech) : Json(nullptr);
  o["embedModel"] = e.embed_model;
  o["embedQueryPrefix"] = e.embed_query_prefix;
  o["embedPassagePrefix"] = e.embed_passage_prefix;
  o["embedding"] = e.embedding ? embed_probe_json(*e.embedding) : Json(nullptr);
  return o;
}

// The five keys held in optionals below are required; the other six may be absent and then stay
// empty. Unknown keys are skipped.
Result<ModelEndpoint> model_endpoint_from_json(const Json& v) {
  if (!v.is_object()) return fail(not_a_struct(v, "ModelEndpoint"));
  ModelEndpoint e;
  std::optional<std::string> id, name, base_url, model;
  std::optional<int64_t> context_tokens;
  for (const auto& [k, x] : v.items()) {
    Status s;
    if (k == "id") s = assign(id, json_to_string(x));
    else if (k == "name") s = assign(name, json_to_string(x));
    else if (k == "baseUrl") s = assign(base_url, json_to_string(x));
    else if (k == "model") s = assign(model, json_to_string(x));
    else if (k == "contextTokens") s = assign(context_tokens, json_to_i64(x));
    else if (k == "sttModel") s = assign(e.stt_model, json_to_string(x));
    else if (k == "speech") s = assign(e.speech, read_opt_probe<SpeechProbe>(x, speech_probe_from_json));
    else if (k == "embedModel") s = assign(e.embed_model, json_to_string(x));
    else if (k == "embedQueryPrefix") s = assign(e.embed_query_prefix, json_to_string(x));
    else if (k == "embedPassagePrefix") s = assign(e.embed_passage_prefix, json_to_string(x));
    else if (k == "embedding") s = assign(e.embedding, read_opt_probe<EmbedProbe>(x, embed_probe_from_json));
    if (!s) return fail(s.error());
  }
  if (!id) return fail(missing_field("id"));
  if (!name) return fail(missing_field("name"));
  if (!base_url) return fail(missing_field("baseUrl"));
  if (!model) return fail(missing_field("model"));
  if (!context_tokens) return fail(missing_field("contextTokens"));
  // Only the upper bound is tested: 100000000 passes and 100000001 fails. Stored text has its
  // larger unsigned values lowered by parse_settings before it gets here, while a value from
  // another caller is refused.
  if (*context_tokens > kMaxContextTokens)
    return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected a context size of at most {} tokens",
                                           *context_tokens, kMaxContextTokens)));
  e.id = std::move(*id);
  e.name = std::move(*name);
  e.base_url = std::move(*base_url);
  e.model = std::move(*model);
  e.context_tokens = *context_tokens;
  return e;
}

// Writes every field, including those that still have their default. A new field needs its key
// here, in settings_from_json and in kSettingsKeys.
Json settings_to_json(const Settings& s) {
  const auto& opt = json_opt<std::string>;
  Json o = Json::object();
  o["theme"] = to_text(s.theme);
  o["translucent"] = s.translucent;
  o["readingSize"] = to_text(s.reading_size);
  o["sidebarWidth"] = s.sidebar_width;
  o["listWidth"] = s.list_width;
  o["inspectorWidth"] = s.inspector_width;
  o["inspectorOpen"] = s.inspector_open;
  o["inspectorTab"] = to_text(s.inspector_tab);
  o["sidebarOpen"] = s.sidebar_open;
  // Started as an object so that an empty map is written as {}. A default Json is null, which
  // read_bool_map refuses.
  Json cards = Json::object();
  for (const auto& [k, v] : s.source_card_expanded) cards[k] = v;  // std::map: byte order
  o["sourceCardExpanded"] = std::move(cards);
  o["clipShortcutEnabled"] = s.clip_shortcut_enabled;
  o["clipShortcut"] = s.clip_shortcut;
  o["clipCopyToClipboard"] = s.clip_copy_to_clipboard;
  o["transcribeProvider"] = to_text(s.transcribe_provider);
  o["answerProvider"] = to_text(s.answer_provider);
  o["whisperModel"] = s.whisper_model;
  o["inkTier"] = to_text(s.ink_tier);
  o["anthropicModel"] = s.anthropic_model;
  o["openaiModel"] = s.openai_model;
  o["groqModel"] = s.groq_model;
  o["timeMachineBackup"] = s.time_machine_backup;
  o["launchAtLogin"] = s.launch_at_login;
  o["checkForUpdates"] = s.check_for_updates;
  o["dateFormat"] = to_text(s.date_format);
  o["timeFormat"] = to_text(s.time_format);
  o["playbackRate"] = json_f64(s.playback_rate);
  o["hideFillers"] = s.hide_fillers;
  o["autoSync"] = s.auto_sync;
  o["syncIntervalMinutes"] = s.sync_interval_minutes;
  o["hiddenTags"] = s.hidden_tags;
  o["narrationVoice"] = opt(s.narration_voice);
  o["narrateProvider"] = to_text(s.narrate_provider);
  o["narrateVoiceCloud"] = opt(s.narrate_voice_cloud);
  // Started as an array for the same reason: with no servers a default Json would stay null, and
  // read_endpoints would then fail the whole record on the next load.
  Json endpoints = Json::array();
  for (const auto& e : s.model_endpoints) endpoints.push_back(model_endpoint_to_json(e));
  o["modelEndpoints"] = std::move(endpoints);
  o["transcribeEndpointId"] = opt(s.transcribe_endpoint_id);
  o["answerEndpointId"] = opt(s.answer_endpoint_id);
  o["embedProvider"] = to_text(s.embed_provider);
  o["embedEndpointId"] = opt(s.embed_endpoint_id);
  return o;
}

std::string serialize_settings(const Settings& s) { return json_text(settings_to_json(s)); }

// No key is required at this level, unlike in a model server. It neither looks for repeated keys
// nor lowers a context size that is too large; both happen in parse_settings, before this call.
Result<Settings> settings_from_json(const Json& value) {
  if (!value.is_object()) return fail(not_a_struct(value, "Settings"));
  // Begins with the defaults, and each key found overwrites one field. The record is returned only
  // when every value has been read, so no caller sees a half-filled one.
  Settings s;
  for (const auto& [k, v] : value.items()) {
    // Success by default, which is what lets an unknown key pass the check at the end of the loop.
    Status r;
    if (k == "theme") r = assign(s.theme, read_named(v, kThemeSet));
    else if (k == "translucent") r = assign(s.translucent, json_to_bool(v));
    else if (k == "readingSize") r = assign(s.reading_size, read_named(v, kReadingSizeSet));
    else if (k == "sidebarWidth") r = assign(s.sidebar_width, read_u32(v));
    else if (k == "listWidth") r = assign(s.list_width, read_u32(v));
    else if (k == "inspectorWidth") r = assign(s.inspector_width, read_u32(v));
    else if (k == "inspectorOpen") r = assign(s.inspector_open, json_to_bool(v));
    else if (k == "inspectorTab") r = assign(s.inspector_tab, read_named(v, kInspectorTabSet));
    else if (k == "sidebarOpen") r = assign(s.sidebar_open, json_to_bool(v));
    else if (k == "sourceCardExpanded") r = assign(s.source_card_expanded, read_bool_map(v));
    else if (k == "clipShortcutEnabled") r = assign(s.clip_shortcut_enabled, json_to_bool(v));
    else if (k == "clipShortcut") r = assign(s.clip_shortcut, json_to_string(v));
    else if (k == "clipCopyToClipboard") r = assign(s.clip_copy_to_clipboard, json_to_bool(v));
    else if (k == "transcribeProvider") r = assign(s.transcribe_provider, read_named(v, kTranscribeSet));
    else if (k == "answerProvider") r = assign(s.answer_provider, read_named(v, kAnswerSet));
    else if (k == "whisperModel") r = assign(s.whisper_model, json_to_string(v));
    else if (k == "inkTier") r = assign(s.ink_tier, deserialize_ink_tier(v));
    else if (k == "anthropicModel") r = assign(s.anthropic_model, json_to_string(v));
    else if (k == "openaiModel") r = assign(s.openai_model, json_to_string(v));
    else if (k == "groqModel") r = assign(s.groq_model, json_to_string(v));
    else if (k == "timeMachineBackup") r = assign(s.time_machine_backup, json_to_bool(v));
    else if (k == "launchAtLogin") r = assign(s.launch_at_login, json_to_bool(v));
    else if (k == "checkForUpdates") r = assign(s.check_for_updates, json_to_bool(v));
    else if (k == "dateFormat") r = assign(s.date_format, read_named(v, kDateFormatSet));
    else if (k == "timeFormat") r = assign(s.time_format, read_named(v, kTimeFormatSet));
    else if (k == "playbackRate") r = assign(s.playback_rate, read_finite_f64(v));
    else if (k == "hideFillers") r = assign(s.hide_fillers, json_to_bool(v));
    else if (k == "autoSync") r = assign(s.auto_sync, json_to_bool(v));
    else if (k == "syncIntervalMinutes") r = assign(s.sync_interval_minutes, json_to_i64(v));
    else if (k == "hiddenTags") r = assign(s.hidden_tags, read_string_list(v));
    else if (k == "narrationVoice") r = assign(s.narration_voice, read_opt_string(v));
    else if (k == "narrateProvider") r = assign(s.narrate_provider, read_named(v, kNarrateSet));
    else if (k == "narrateVoiceCloud") r = assign(s.narrate_voice_cloud, read_opt_string(v));
    else if (k == "modelEndpoints") r = assign(s.model_endpoints, read_endpoints(v));
    else if (k == "transcribeEndpointId") r = assign(s.transcribe_endpoint_id, read_opt_string(v));
    else if (k == "answerEndpointId") r = assign(s.answer_endpoint_id, read_opt_string(v));
    else if (k == "embedProvider") r = assign(s.embed_provider, read_named(v, kEmbedSet));
    else if (k == "embedEndpointId") r = assign(s.embed_endpoint_id, read_opt_string(v));
    // any other key is skipped with its value
    if (!r) return fail(r.error());
  }
  return s;
}

// Goes through the text twice. Repeated keys can be seen only while the text is being read, as the
// finished tree holds each key once, so DuplicateCheck runs before the tree is built.
Result<Settings> parse_settings(std::string_view text) {
  DuplicateCheck check;
  bool ok = false;
  try {
    // The last argument makes the parser insist on the end of input: white space after the object
    // is accepted, while "{} x" fails.
    ok = Json::sax_parse(text.begin(), text.end(), &check, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }
  if (!ok) return fail(AppError::json(check.error().empty() ? "invalid JSON" : check.error()));
  // Only repeats that are allowed are left; the last value of each wins.
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  auto value = parse_json_strict(text, options);
  if (!value) return fail(value.error());
  // Older builds stored any size; such a value is read as the largest one
  // rather than losing every setting with it.
  if (value->is_object() && value->contains("modelEndpoints") && (*value)["modelEndpoints"].is_array())
    for (auto& e : (*value)["modelEndpoints"])
      if (e.is_object() && e.contains("contextTokens") && e["contextTokens"].is_number_unsigned() &&
          e["contextTokens"].get<uint64_t>() > static_cast<uint64_t>(kMaxContextTokens))
        e["contextTokens"] = kMaxContextTokens;
  // Has to come after the sizes are lowered, as model_endpoint_from_json would otherwise refuse
  // the server and the whole record with it.
  return settings_from_json(*value);
}

}  // namespace bm::store
