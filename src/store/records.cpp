// Stored texts and JSON forms of the shared enums and records.
#include "store/records.h"

#include <array>

#include <fmt/format.h>

namespace bm::store {

namespace {

// Moves the shared enums and records between their C++ values, stored texts and JSON. One text
// table per enum serves both directions: writing uses the enum value as the index, and parsing
// casts the matching position back to the enum. The texts must therefore stand in the same order
// as the enumerators in the header. Record readers take an object's members one by one through a
// RecordReader and stop at the first failure. List readers parse the text strictly first, then run
// the record reader over the array's elements.
constexpr std::array<std::string_view, 10> kSourceKinds = {
    "plaud", "hi-dock", "hi-dock-usb", "re-markable", "re-markable-usb",
    "inq",   "local-folder", "recorder", "authored", "sample"};
constexpr std::array<std::string_view, 3> kModalities = {"audio", "ink", "text"};
// Array sizes are written out: a text too many fails to compile, but a text too few compiles and
// leaves an empty entry at the end.
constexpr std::array<std::string_view, 6> kStatuses = {"pending", "fetching",   "queued",
                                                       "processing", "ready", "failed"};
// "pdf-text" at index 1 is SegmentOrigin::PdfText. A text inserted in only one of the two lists
// shifts the meaning of those after it. This table also supplies the expected texts in
// segment_origin_from_json's errors.
constexpr std::array<std::string_view, 9> kOrigins = {
    "vendor",        "pdf-text",      "document-text",      "apple-vision", "vision-llm",
    "whisper-local", "whisper-cloud", "whisper-own-server", "human"};

// E cannot be deduced from the arguments, so callers name it; N comes from the table.
template <typename E, size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& table, std::string_view text) {
  for (size_t i = 0; i < N; ++i)
    if (table[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator. The view returned
// points at a string literal and stays valid for the whole run.
std::string_view to_text(SourceKind v) { return kSourceKinds[static_cast<size_t>(v)]; }
std::string_view to_text(Modality v) { return kModalities[static_cast<size_t>(v)]; }
std::string_view to_text(DocumentStatus v) { return kStatuses[static_cast<size_t>(v)]; }
std::string_view to_text(SegmentOrigin v) { return kOrigins[static_cast<size_t>(v)]; }

std::optional<SourceKind> parse_source_kind(std::string_view t) {
  return parse_in<SourceKind>(kSourceKinds, t);
}
std::optional<Modality> parse_modality(std::string_view t) {
  return parse_in<Modality>(kModalities, t);
}
std::optional<DocumentStatus> parse_document_status(std::string_view t) {
  return parse_in<DocumentStatus>(kStatuses, t);
}
std::optional<SegmentOrigin> parse_segment_origin(std::string_view t) {
  return parse_in<SegmentOrigin>(kOrigins, t);
}

// The caller chooses the key here, while the modality writer fixes its own.
void serialize_source_kind_field(Json& object, std::string_view key, SourceKind v) {
  object[std::string(key)] = std::string(to_text(v));
}
void serialize_modality_field(Json& object, Modality v) {
  object["modality"] = std::string(to_text(v));
}
Json segment_origin_json(SegmentOrigin v) { return Json(std::string(to_text(v))); }

std::string expected_variants(std::span<const std::string_view> texts) {
  std::string list;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The joiner depends on the total count, not the position: two texts are joined by " or ",
    // while longer lists get commas throughout. An empty list gives an empty string.
    if (i > 0) list += texts.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", texts[i]);
  }
  return texts.size() > 2 ? "one of " + list : list;
}

AppError unknown_variant(std::string_view text, std::span<const std::string_view> texts) {
  return AppError::json(
      fmt::format("unknown variant `{}`, expected {}", text, expected_variants(texts)));
}

Result<SegmentOrigin> segment_origin_from_json(const Json& v) {
  // The type is tested first because get_ref below needs a string. A number therefore reports
  // "invalid type", while an unlisted string reports "unknown variant".
  if (!v.is_string())
    return fail(AppError::json(fmt::format("invalid type: {}, expected {}", json_type_phrase(v),
                                           expected_variants(kOrigins))));
  auto parsed = parse_segment_origin(v.get_ref<const std::string&>());
  if (!parsed) return fail(unknown_variant(v.get_ref<const std::string&>(), kOrigins));
  return *parsed;
}

Json serialize_bbox(const BBox& b) {
  Json o = Json::object();
  o["x"] = json_f32(b.x);
  o["y"] = json_f32(b.y);
  o["w"] = json_f32(b.w);
  o["h"] = json_f32(b.h);
  return o;
}

Result<BBox> bbox_from_json(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "BBox", {"x", "y", "w", "h"}));
  BBox b;
  BM_TRY(auto x, r.f32("x"));
  BM_TRY(auto y, r.f32("y"));
  BM_TRY(auto w, r.f32("w"));
  BM_TRY(auto h, r.f32("h"));
  // The box is filled only once all four reads have succeeded. With several bad members, the first
  // in the order x, y, w, h decides the error.
  b.x = x;
  b.y = y;
  b.w = w;
  b.h = h;
  return b;
}

Result<BBox> parse_bbox_json(std::string_view text) {
  BM_TRY(auto v, parse_json_strict(text));
  return bbox_from_json(v);
}

Json page_lines_to_json(const std::vector<PageLines>& pages) {
  Json arr = Json::array();
  for (const auto& p : pages) {
    Json o = Json::object();
    o["pageNo"] = p.page_no;
    o["segLo"] = p.seg_lo;
    o["segHi"] = p.seg_hi;
    Json boxes = Json::array();
    for (const auto& b : p.boxes) boxes.push_back(serialize_bbox(b));
    o["boxes"] = std::move(boxes);
    arr.push_back(std::move(o));
  }
  return arr;
}

namespace {

Result<PageLines> page_lines_from_json(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "PageLines", {"pageNo", "segLo", "segHi", "boxes"}));
  PageLines p;
  BM_TRY(auto page, r.i64("pageNo"));
  BM_TRY(auto lo, r.i64("segLo"));
  BM_TRY(auto hi, r.i64("segHi"));
  BM_TRY(auto boxes, r.require("boxes"));
  // An object can be iterated too, so without this test its values would be read as boxes.
  if (!boxes->is_array())
    return fail(AppError::json(
        fmt::format("invalid type: {}, expected a sequence", json_type_phrase(*boxes))));
  // One bad box fails the whole record; an empty array is accepted and leaves `boxes` empty.
  for (const auto& b : *boxes) {
    BM_TRY(auto box, bbox_from_json(b));
    p.boxes.push_back(box);
  }
  p.page_no = page;
  p.seg_lo = lo;
  p.seg_hi = hi;
  return p;
}

// Shared by the two list readers: T is named by the caller, and `element` turns one array element
// into a Result of T.
template <typename T, typename F>
Result<std::vector<T>> parse_list(std::string_view text, F element) {
  BM_TRY(auto v, parse_json_strict(text));
  return json_array_of<T>(v, element);
}

}  // namespace

Result<std::vector<PageLines>> deserialize_page_lines(std::string_view text) {
  return parse_list<PageLines>(text, page_lines_from_json);
}

Json processed_by_json(const ProcessedBy& p) {
  Json o = Json::object();
  o["vendor"] = p.vendor;
  o["payload"] = p.payload;
  o["purpose"] = p.purpose;
  o["at"] = p.at;
  // The three optional members are assigned even when unset, so the object has all seven keys;
  // json_opt decides how an unset value looks.
  o["model"] = json_opt(p.model);
  o["units"] = json_opt(p.units);
  o["unitKind"] = json_opt(p.unit_kind);
  return o;
}

Result<ProcessedBy> deserialize_processed_by(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "ProcessedBy",
                              {"vendor", "payload", "purpose", "at", "model", "units", "unitKind"}));
  ProcessedBy p;
  BM_TRY(auto vendor, r.str("vendor"));
  BM_TRY(auto payload, r.str("payload"));
  BM_TRY(auto purpose, r.str("purpose"));
  BM_TRY(auto at, r.i64("at"));
  BM_TRY(auto model, r.opt_str("model"));
  BM_TRY(auto units, r.opt_i64("units"));
  BM_TRY(auto unit_kind, r.opt_str("unitKind"));
  p.vendor = std::move(vendor);
  p.payload = std::move(payload);
  p.purpose = std::move(purpose);
  p.at = at;
  p.model = std::move(model);
  p.units = units;
  p.unit_kind = std::move(unit_kind);
  return p;
}

Json serialize_processed_by_list(const std::vector<ProcessedBy>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(processed_by_json(p));
  return arr;
}

// Takes text, whereas serialize_processed_by_list returns a Json value that still has to be dumped
// before it can be read back here.
Result<std::vector<ProcessedBy>> parse_processed_by(std::string_view text) {
  return parse_list<ProcessedBy>(text, deserialize_processed_by);
}

}  // namespace bm::store
