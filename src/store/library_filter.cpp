// The LibraryFilter record's texts and its JSON reader and writer. The reader
// words its faults the way the program's JSON reader does everywhere, since
// the front end shows them as the command's argument error.
#include "store/library_filter.h"

#include <array>
#include <span>

#include <fmt/format.h>

namespace bm::store {

namespace {

// The position in this array is the enumerator's numeric value. to_text turns the enumerator into
// an index, and the parsers turn a found index back into the enumerator, so "trashed" at 1 is
// TrashScope::Trashed. Reordering either side alone would swap meanings silently.
constexpr std::array<std::string_view, 3> kTrashScopes = {"live", "trashed", "both"};
constexpr std::array<std::string_view, 4> kSorts = {"captured-desc", "captured-asc", "title-asc",
                                                    "duration-desc"};

// The stored texts of a shared enum, in declaration order.
template <typename E, size_t N>
const std::array<std::string_view, N>& texts_of() {
  // Built on the first call, once per pair of E and N. The cast takes for granted that the
  // enumerators run from 0 to N-1 without gaps.
  static const auto table = [] {
    std::array<std::string_view, N> t;
    for (size_t i = 0; i < N; ++i) t[i] = to_text(static_cast<E>(i));
    return t;
  }();
  return table;
}
// The sizes here must follow the enum declarations. With too small an N the last enumerators could
// not be read from JSON, and with too large an N to_text would be asked for values that do not
// exist.
const auto& kKindTexts = texts_of<SourceKind, 10>();
const auto& kModalityTexts = texts_of<Modality, 3>();
const auto& kStatusTexts = texts_of<DocumentStatus, 6>();

// Field names in declaration order: the positional form follows it.
constexpr std::array<std::string_view, 15> kFields = {
    "sourceIds",     "kinds",         "modalities",  "folderIds",     "capturedAfter",
    "capturedBefore", "starredOnly",  "hasSummary",  "arrivedAfter",  "arrivedBefore",
    "trash",         "statuses",      "noTranscript", "tags",         "speakers"};

AppError invalid_type(const Json& v, std::string_view expected) {
  return AppError::json(fmt::format("invalid type: {}, expected {}", json_type_phrase(v), expected));
}

// One enum value: its text, or the single-key object form {"text": null}.
template <typename E, size_t N>
Result<E> read_enum(const Json& v, std::string_view type_name,
                    const std::array<std::string_view, N>& texts) {
  // Points into v rather than copying, so it is good only while v lives.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // Checked before v.begin() is dereferenced, which an empty object would not allow.
    if (v.size() != 1)
      return fail(AppError::json("invalid value: map, expected map with a single key"));
    const Json& inner = v.begin().value();
    if (!inner.is_null()) return fail(invalid_type(inner, "unit variant"));
    name = &v.begin().key();
  } else {
    return fail(invalid_type(v, fmt::format("enum {}", type_name)));
  }
  // The match is exact, case included. {"both": null} and "both" each stop at i = 2 and give
  // TrashScope::Both.
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == *name) return static_cast<E>(i);
  return fail(unknown_variant(*name, texts));
}

Result<std::vector<std::string>> read_text_list(const Json& v) {
  // Null is refused here too: a list field may be left out or be [], but not null. The first
  // element that cannot be read ends the whole list with its error.
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    BM_TRY(auto s, json_to_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

template <typename E, size_t N>
Result<std::vector<E>> read_enum_list(const Json& v, std::string_view type_name,
                                      const std::array<std::string_view, N>& texts) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<E> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The extra parentheses keep the comma in <E, N> from splitting the macro's argument in two.
    BM_TRY(auto value, (read_enum<E, N>(e, type_name, texts)));
    out.push_back(value);
  }
  return out;
}

Result<std::optional<int64_t>> read_bound(const Json& v) {
  // Null means no bound, the same as a missing key, while 0 is a real bound.
  if (v.is_null()) return std::optional<int64_t>();
  BM_TRY(auto n, json_to_i64(v));
  return std::optional<int64_t>(n);
}

// Turns a typed read into the plain Status that read_field returns. The field is touched only on
// success and otherwise keeps its earlier value.
template <typename T>
Status assign(T& field, Result<T> value) {
  if (!value) return fail(std::move(value).error());
  field = std::move(*value);
  return {};
}

// Reads one field by its position in kFields into the filter.
Status read_field(size_t index, const Json& v, LibraryFilter& f) {
  // The case numbers are positions in kFields, so a new field needs its name there and its case
  // here at the same index. An index without a case reads nothing and still succeeds.
  switch (index) {
    case 0: return assign(f.source_ids, read_text_list(v));
    case 1: return assign(f.kinds, read_enum_list<SourceKind>(v, "SourceKind", kKindTexts));
    case 2: return assign(f.modalities, read_enum_list<Modality>(v, "Modality", kModalityTexts));
    case 3: return assign(f.folder_ids, read_text_list(v));
    case 4: return assign(f.captured_after, read_bound(v));
    case 5: return assign(f.captured_before, read_bound(v));
    case 6: return assign(f.starred_only, json_to_bool(v));
    case 7: return assign(f.has_summary, json_to_bool(v));
    case 8: return assign(f.arrived_after, read_bound(v));
    case 9: return assign(f.arrived_before, read_bound(v));
    case 10: return assign(f.trash, read_enum<TrashScope>(v, "TrashScope", kTrashScopes));
    case 11:
      return assign(f.statuses, read_enum_list<DocumentStatus>(v, "DocumentStatus", kStatusTexts));
    case 12: return assign(f.no_transcript, json_to_bool(v));
    case 13: return assign(f.tags, read_text_list(v));
    case 14: return assign(f.speakers, read_text_list(v));
  }
  return {};
}

template <typename E>
Json texts_json(const std::vector<E>& values) {
  Json a = Json::array();
  for (auto v : values) a.push_back(std::string(to_text(v)));
  return a;
}

}  // namespace

// No range check: the value must be one of the declared enumerators.
std::string_view to_text(TrashScope v) { return kTrashScopes[static_cast<size_t>(v)]; }
std::string_view to_text(LibrarySort v) { return kSorts[static_cast<size_t>(v)]; }

std::optional<TrashScope> parse_trash_scope(std::string_view text) {
  for (size_t i = 0; i < kTrashScopes.size(); ++i)
    if (kTrashScopes[i] == text) return static_cast<TrashScope>(i);
  return std::nullopt;
}

std::optional<LibrarySort> parse_library_sort(std::string_view text) {
  for (size_t i = 0; i < kSorts.size(); ++i)
    if (kSorts[i] == text) return static_cast<LibrarySort>(i);
  return std::nullopt;
}

// The keys must stay spelled as in kFields. A key renamed only here would be skipped as unknown
// when read back, and its field would quietly return to the default.
Json library_filter_to_json(const LibraryFilter& f) {
  Json o = Json::object();
  o["sourceIds"] = f.source_ids;
  o["kinds"] = texts_json(f.kinds);
  o["modalities"] = texts_json(f.modalities);
  o["folderIds"] = f.folder_ids;
  o["capturedAfter"] = json_opt(f.captured_after);
  o["capturedBefore"] = json_opt(f.captured_before);
  o["starredOnly"] = f.starred_only;
  o["hasSummary"] = f.has_summary;
  o["arrivedAfter"] = json_opt(f.arrived_after);
  o["arrivedBefore"] = json_opt(f.arrived_before);
  o["trash"] = std::string(to_text(f.trash));
  o["statuses"] = texts_json(f.statuses);
  o["noTranscript"] = f.no_transcript;
  o["tags"] = f.tags;
  o["speakers"] = f.speakers;
  return o;
}

Result<std::optional<LibraryFilter>> read_library_filter(const Json& value) {
  // Null gives no filter at all, whereas {} gives a filter with every default, so a caller can
  // tell the two apart.
  if (value.is_null()) return std::optional<LibraryFilter>();
  LibraryFilter f;
  if (value.is_object()) {
    // Walks the known names rather than the object's keys. With several faulty fields, the error
    // is therefore that of the earliest one in kFields, whatever order the object has.
    for (size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) continue;
      BM_TRY_STATUS(read_field(i, *it, f));
    }
    return std::optional<LibraryFilter>(std::move(f));
  }
  if (value.is_array()) {
    // Without this check a sixteenth element would be accepted unread, since read_field ignores an
    // index it has no case for.
    if (value.size() > kFields.size())
      return fail(AppError::json(
          fmt::format("invalid length {}, expected fewer elements in array", value.size())));
    // A shorter array leaves the later fields at their defaults: [["a"]] sets source_ids and
    // nothing else.
    for (size_t i = 0; i < value.size(); ++i) BM_TRY_STATUS(read_field(i, value[i], f));
    return std::optional<LibraryFilter>(std::move(f));
  }
  return fail(invalid_type(value, "struct LibraryFilter"));
}

Result<std::optional<LibrarySort>> read_library_sort(const Json& value) {
  if (value.is_null()) return std::optional<LibrarySort>();
  // N is deduced from kSorts, and the single-key object form works here as well: {"title-asc":
  // null} is found at 2 and gives LibrarySort::TitleAsc.
  BM_TRY(auto sort, (read_enum<LibrarySort>(value, "LibrarySort", kSorts)));
  return std::optional<LibrarySort>(sort);
}

}  // namespace bm::store
