// Small enums and records shared by many tables and results: their stored
// texts and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bm::store {

enum class SourceKind {
  Plaud,
  HiDock,
  HiDockUsb,
  ReMarkable,
  ReMarkableUsb,
  Inq,
  LocalFolder,
  Recorder,
  Authored,
  Sample,
};
enum class Modality { Audio, Ink, Text };
enum class DocumentStatus { Pending, Fetching, Queued, Processing, Ready, Failed };
enum class SegmentOrigin {
  Vendor,
  PdfText,
  DocumentText,
  AppleVision,
  VisionLlm,
  WhisperLocal,
  WhisperCloud,
  WhisperOwnServer,
  Human,
};

// Stored texts; parsing is exact (case-sensitive, whole text, no aliases).
std::string_view to_text(SourceKind v);
std::string_view to_text(Modality v);
std::string_view to_text(DocumentStatus v);
std::string_view to_text(SegmentOrigin v);
std::optional<SourceKind> parse_source_kind(std::string_view text);
std::optional<Modality> parse_modality(std::string_view text);
std::optional<DocumentStatus> parse_document_status(std::string_view text);
std::optional<SegmentOrigin> parse_segment_origin(std::string_view text);

// The texts a reader of a closed set would have taken, for its error text:
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> texts);
// "unknown variant `x`, expected ..." as a Json error.
AppError unknown_variant(std::string_view text, std::span<const std::string_view> texts);

// Writes the member "kind"/"modality" with the stored text into an object.
void serialize_source_kind_field(Json& object, std::string_view key, SourceKind v);
void serialize_modality_field(Json& object, Modality v);
Json segment_origin_json(SegmentOrigin v);
// Accepts the nine texts; anything else is a Json error naming them.
Result<SegmentOrigin> segment_origin_from_json(const Json& v);

struct BBox {
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const BBox&) const = default;
};

struct PageLines {
  int64_t page_no = 0;
  int64_t seg_lo = 0;
  int64_t seg_hi = 0;
  std::vector<BBox> boxes;
  bool operator==(const PageLines&) const = default;
};

struct ProcessedBy {
  std::string vendor;
  std::string payload;
  std::string purpose;
  int64_t at = 0;
  std::optional<std::string> model;
  std::optional<int64_t> units;
  std::optional<std::string> unit_kind;
  bool operator==(const ProcessedBy&) const = default;
};

Json serialize_bbox(const BBox& b);
Result<BBox> bbox_from_json(const Json& v);
Result<BBox> parse_bbox_json(std::string_view text);

Json page_lines_to_json(const std::vector<PageLines>& pages);
Result<std::vector<PageLines>> deserialize_page_lines(std::string_view text);

Json processed_by_json(const ProcessedBy& p);
Result<ProcessedBy> deserialize_processed_by(const Json& v);
Json serialize_processed_by_list(const std::vector<ProcessedBy>& list);
Result<std::vector<ProcessedBy>> parse_processed_by(std::string_view text);

}  // namespace bm::store
