// One handwritten page to the text lines the archive stores for it, by the
// conversion tier: the tablet vendor's text, the document's own text layer,
// the text recogniser's located lines, or the cloud model's transcription
// placed on those lines. Every choice that leaves something out is explained
// in a note stored with the page.
//
// Usage (the ink job, once per job and then once per page in page order):
//   InkConversionContext ctx = build_ink_conversion_context(
//       settings.ink_tier, source.cloud_transcribe, settings.anthropic_model, secrets, helper_path);
//   BM_TRY(PageOutcome out, convert_ink_page(ctx, page_input));
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "ink/cloud_page_reader.h"
#include "ink/vision_reader.h"
#include "store/records.h"
#include "store/secrets.h"
#include "store/segments.h"
#include "store/settings.h"

namespace bm::ink {

// A line of the document's text layer under the ink; box normalised to the
// page, origin top left.
struct DocumentTextLine {
  std::string text;
  store::BBox box;
  bool operator==(const DocumentTextLine&) const = default;
};

// Built once per ink job and shared by its pages.
struct InkConversionContext {
  // The cloud reader, or the message of the error that kept it from being
  // built (shown in the page's note when the tier asks for it).
  std::variant<std::shared_ptr<PageTranscriber>, std::string> cloud_reader = std::string();
  std::shared_ptr<LineLocator> line_locator;  // never null when a page is converted
  store::InkTier tier = store::InkTier::Auto;
};

struct InkPageInput {
  std::filesystem::path image_path;  // the stored page image
  std::string image_ext;             // "png"
  // The picture the recogniser and the cloud model read, when it is not the
  // stored one (a document page drawn again in its own proportions): made
  // when the page is first read, its failure the page's. Empty: the stored.
  std::function<Result<std::filesystem::path>()> picture_to_read;
  std::vector<DocumentTextLine> document_lines;  // empty when no text layer lies under the ink
  // The share of the document page its pictures cover, given when its text
  // layer covers only a small part of it: a scan with a typed page number.
  std::optional<float> document_picture_cover;
  std::optional<std::string> vendor_text;        // the ink job passes none
  std::optional<std::vector<uint8_t>> stroke_bytes;  // the page's stroke file
  uint64_t page_no = 0;
  bool has_document_under = false;  // a PDF page lies under the ink
};

// Where boxes can come from on a page.
enum class PageGeometry : uint8_t { Document = 0, Strokes = 1, Vision = 2, None = 3 };

struct PageOutcome {
  // Every segment carries the page number, no times and no speaker.
  std::vector<store::NewSegment> segments;
  std::vector<std::string> notes;  // in the order they arose
  uint64_t page_no = 0;
  float vision_confidence = 0;  // mean over recognised lines with one; 0 when not asked
  float located_fraction = 0;   // share of segments with a box; 0 without segments
  bool used_cloud = false;      // the segments are the cloud model's text
  PageGeometry geometry = PageGeometry::None;
  store::SegmentOrigin origin = store::SegmentOrigin::AppleVision;
};

// The page's lines and notes, or the error that fails the page: the line
// locator's failure, NotFound "vendor text for page {n} ..." for
// "vendor-only" without vendor text, or the cloud reader's Cancelled (the
// job is ending, so its page is not kept on the recogniser's text).
// Everything else degrades to the recogniser's lines with a note. Blocks
// while the recogniser and the cloud model work; holds no lock.
Result<PageOutcome> convert_ink_page(const InkConversionContext& context, const InkPageInput& page);

// The ink job's context: the tier, the recogniser over the helper at
// `helper`, and the cloud reader (or why there is none) for a source whose
// cloud switch is `cloud_transcribe`. Once `cancel` (the job's flag, when
// given) is set, the recogniser's helper is killed and a cloud request
// ended, both with Cancelled.
InkConversionContext build_ink_conversion_context(store::InkTier tier, bool cloud_transcribe,
                                                  std::string anthropic_model,
                                                  std::shared_ptr<store::SecretStore> secrets,
                                                  std::filesystem::path helper,
                                                  std::shared_ptr<const std::atomic<bool>> cancel = {});

}  // namespace bm::ink
