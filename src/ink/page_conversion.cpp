// Conversion of one page by tier. The recogniser is the only source of
// positions, so vendor and cloud text is aligned to its lines and kept only
// when enough of it lands on the page; otherwise the recogniser's own lines
// stay, and the note says why.
#include "ink/page_conversion.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "ink/line_alignment.h"
#include "ink/rm_lines.h"

namespace bm::ink {

namespace {

using store::NewSegment;
using store::SegmentOrigin;

constexpr uint32_t kStrokeFileVersion = 6;
// A confident recogniser makes the cloud model unnecessary.
constexpr float kConfidentVision = 0.8f;
// A transcription is kept only when this much of it lines up with the page.
constexpr float kMinPlacedFraction = 0.35f;
constexpr float kMinMeanScore = 0.2f;
// Share of a recognised line's box that stroke lines must cover for it to
// count as handwriting.
constexpr float kWrittenCoverage = 0.66f;
// A document page whose thin text layer lies on a picture covering at least
// this share of it is a scan with a few typed words (a stamped page number or
// header): its picture is recognised too.
constexpr float kScannedPicture = 0.5f;
// A recognised line that shares this much of the smaller of its box and a
// typed line's box is that typed line read again.
constexpr float kSameLineOverlap = 0.5f;

// A note's sentence ending in `reason`, which may end in a stop of its own.
std::string ending_with(std::string_view lead, std::string_view reason) {
  std::string out = fmt::format("{}{}", lead, reason);
  if (out.empty() || (out.back() != '.' && out.back() != '!' && out.back() != '?')) out += '.';
  return out;
}

NewSegment page_segment(const InkPageInput& page, std::string text, SegmentOrigin origin) {
  NewSegment s;
  s.page_no = static_cast<int64_t>(page.page_no);
  s.text = std::move(text);
  s.origin = origin;
  return s;
}

std::vector<NewSegment> segments_from_plain_text(const InkPageInput& page, std::string_view text) {
  std::vector<NewSegment> out;
  for (std::string& line : split_lines(text)) {
    if (!is_blank_line(line)) out.push_back(page_segment(page, std::move(line), SegmentOrigin::Vendor));
  }
  return out;
}

std::vector<NewSegment> segments_from_document_text(const InkPageInput& page) {
  std::vector<NewSegment> out;
  for (const DocumentTextLine& l : page.document_lines) {
    if (is_blank_line(l.text)) continue;
    NewSegment s = page_segment(page, l.text, SegmentOrigin::PdfText);
    s.printed = true;
    s.bbox = l.box;
    out.push_back(std::move(s));
  }
  return out;
}

float located_fraction(const std::vector<NewSegment>& segments) {
  if (segments.empty()) return 0;
  size_t boxed = 0;
  for (const NewSegment& s : segments) boxed += s.bbox.has_value();
  return static_cast<float>(boxed) / static_cast<float>(segments.size());
}

float mean_confidence(const VisionPage& vision) {
  double sum = 0;
  size_t n = 0;
  for (const VisionLine& l : vision.lines) {
    if (l.confidence) sum += *l.confidence, ++n;
  }
  return n == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(n));
}

// Intersection area over the recognised box's own area; a box of no area is
// covered by nothing.
bool covered_by_strokes(const store::BBox& box, std::span<const StrokeLine> lines) {
  float area = box.w * box.h;
  if (!(area > 0)) return false;
  for (const StrokeLine& l : lines) {
    float w = std::min(box.x + box.w, l.box.x + l.box.w) - std::max(box.x, l.box.x);
    float h = std::min(box.y + box.h, l.box.y + l.box.h) - std::max(box.y, l.box.y);
    if (w > 0 && h > 0 && (w * h) / area >= kWrittenCoverage) return true;
  }
  return false;
}

struct PageFacts {
  std::filesystem::path picture;  // the picture read
  VisionPage vision;
  std::vector<StrokeLine> stroke_lines;
};

// The recogniser's non-blank lines (written or printed, boxes snapped to the
// stroke lines), then the document's own lines.
std::vector<NewSegment> segments_from_vision(const InkPageInput& page, const PageFacts& facts) {
  std::vector<NewSegment> out;
  for (const VisionLine& l : facts.vision.lines) {
    if (is_blank_line(l.text)) continue;
    bool written = !page.has_document_under || (page.stroke_bytes && facts.stroke_lines.empty()) ||
                   (!facts.stroke_lines.empty() && covered_by_strokes(l.box, facts.stroke_lines));
    // Printed text of the document: its exact text layer replaces the reading.
    if (!written && !page.document_lines.empty()) continue;
    NewSegment s = page_segment(page, l.text, SegmentOrigin::AppleVision);
    s.printed = !written;
    s.confidence = l.confidence;
    store::BBox one[] = {l.box};
    s.bbox = snap_boxes_to_stroke_lines(one, facts.stroke_lines).front();
    out.push_back(std::move(s));
  }
  for (NewSegment& s : segments_from_document_text(page)) out.push_back(std::move(s));
  return out;
}

float area(const store::BBox& b) { return b.w > 0 && b.h > 0 ? b.w * b.h : 0.0f; }

bool overlaps_typed_line(const store::BBox& box, std::span<const DocumentTextLine> typed) {
  for (const DocumentTextLine& l : typed) {
    const float w = std::min(box.x + box.w, l.box.x + l.box.w) - std::max(box.x, l.box.x);
    const float h = std::min(box.y + box.h, l.box.y + l.box.h) - std::max(box.y, l.box.y);
    const float smaller = std::min(area(box), area(l.box));
    if (w > 0 && h > 0 && smaller > 0 && (w * h) / smaller >= kSameLineOverlap) return true;
  }
  return false;
}

// A scan with a few typed words: the typed lines exactly, and the recognised
// lines of the rest of the page (those that read a typed line again are
// dropped), in the page's order from the top.
void keep_typed_and_recognised(PageOutcome& out, const InkPageInput& page, const PageFacts& facts) {
  std::vector<NewSegment> segments = segments_from_document_text(page);
  const size_t typed = segments.size();
  for (const VisionLine& l : facts.vision.lines) {
    if (is_blank_line(l.text) || overlaps_typed_line(l.box, page.document_lines)) continue;
    NewSegment s = page_segment(page, l.text, SegmentOrigin::AppleVision);
    // As any recognised line of a page without strokes: printed when a
    // document lies under the ink, else the page's own writing.
    s.printed = page.has_document_under;
    s.confidence = l.confidence;
    s.bbox = l.box;
    segments.push_back(std::move(s));
  }
  const size_t recognised = segments.size() - typed;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const NewSegment& a, const NewSegment& b) { return a.bbox->y < b.bbox->y; });
  out.notes.push_back(fmt::format(
      "Only part of this page is typed: its {} typed lines are kept exactly, and the other {} lines were "
      "recognised from its picture.",
      typed, recognised));
  out.segments = std::move(segments);
  out.used_cloud = false;
  out.origin = SegmentOrigin::AppleVision;
  out.located_fraction = located_fraction(out.segments);
}

void keep_vision(PageOutcome& out, const InkPageInput& page, const PageFacts& facts) {
  out.segments = segments_from_vision(page, facts);
  out.used_cloud = false;
  out.origin = SegmentOrigin::AppleVision;
  out.located_fraction = located_fraction(out.segments);
}

Result<std::vector<uint8_t>> read_image(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::io_errno(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(AppError::io_errno(errno ? errno : EIO));
  return bytes;
}

// The cloud model's text for the page, or nothing with a note saying why;
// a request ended by the job's cancel fails the page instead.
Result<std::optional<std::string>> ask_cloud_for_page(const InkConversionContext& context, const InkPageInput& page,
                                                      const PageFacts& facts, std::vector<std::string>& notes) {
  const auto* reader = std::get_if<std::shared_ptr<PageTranscriber>>(&context.cloud_reader);
  if (!reader || !*reader) {
    const auto* why = std::get_if<std::string>(&context.cloud_reader);
    notes.push_back(ending_with("Stayed on Tesseract: ", why ? *why : std::string("no cloud reader")));
    return std::nullopt;
  }
  auto bytes = read_image(facts.picture);
  if (!bytes) {
    notes.push_back(ending_with("Could not read the page image: ", bytes.error().text()));
    return std::nullopt;
  }
  auto text = (*reader)->transcribe_page(*bytes, page.image_ext);
  if (!text && text.error().is(ErrorKind::Cancelled)) return fail(text.error());
  if (!text) {
    notes.push_back(ending_with("Stayed on Tesseract: ", text.error().message()));
    return std::nullopt;
  }
  if (is_blank_line(*text)) {
    notes.push_back("The cloud model returned nothing for this page; kept Tesseract's text.");
    return std::nullopt;
  }
  return std::move(*text);
}

// Places the transcription on the recognised lines; true when it was
// accepted and became the page's segments.
bool accept_transcription(PageOutcome& out, const InkPageInput& page, const PageFacts& facts,
                          std::string_view text, SegmentOrigin origin) {
  std::vector<std::string> lines = split_lines(text);
  std::vector<std::string> apple_texts;
  std::vector<store::BBox> apple_boxes;
  for (const VisionLine& l : facts.vision.lines) {
    apple_texts.push_back(l.text);
    apple_boxes.push_back(l.box);
  }
  NormalisedText apple = normalise_lines_for_alignment(apple_texts);
  NormalisedText transcription = normalise_lines_for_alignment(lines);
  auto path = align_texts(apple.chars, transcription.chars);
  if (!path) {
    out.notes.push_back("This page is too large to align; stored Tesseract's own text instead.");
    return false;
  }
  std::vector<PlacedLine> placed = place_text_lines(*path, apple, transcription, lines, apple_boxes);

  size_t non_blank = 0, placed_count = 0;
  float score_sum = 0;
  for (const PlacedLine& p : placed) {
    if (is_blank_line(p.text)) continue;
    ++non_blank;
    placed_count += !p.boxes.empty();
    score_sum += p.score;
  }
  float fraction = non_blank ? static_cast<float>(placed_count) / static_cast<float>(non_blank) : 0.0f;
  float mean = non_blank ? score_sum / static_cast<float>(non_blank) : 0.0f;
  if (!(fraction >= kMinPlacedFraction && mean >= kMinMeanScore)) {
    out.notes.push_back(fmt::format(
        "The transcription did not line up with this page ({:.0f}% of lines placed, mean confidence {:.2f}); "
        "stored Tesseract's own text instead.",
        fraction * 100.0f, mean));
    return false;
  }

  std::vector<NewSegment> segments;
  size_t unboxed = 0;
  for (PlacedLine& p : placed) {
    if (is_blank_line(p.text)) continue;
    NewSegment s = page_segment(page, std::move(p.text), origin);
    s.confidence = p.score;
    if (p.boxes.empty()) {
      ++unboxed;
    } else {
      s.bbox = union_of_boxes(snap_boxes_to_stroke_lines(p.boxes, facts.stroke_lines));
    }
    segments.push_back(std::move(s));
  }
  if (unboxed > 0) {
    out.notes.push_back(fmt::format(
        "{} of {} lines could not be located on the page; they are stored with no box and will not be tinted.",
        unboxed, segments.size()));
  }
  out.segments = std::move(segments);
  out.used_cloud = origin == SegmentOrigin::VisionLlm;
  out.origin = origin;
  out.located_fraction = located_fraction(out.segments);
  return true;
}

void align_or_keep_vision(PageOutcome& out, const InkPageInput& page, const PageFacts& facts,
                          std::string_view text, SegmentOrigin origin) {
  if (!accept_transcription(out, page, facts, text, origin)) keep_vision(out, page, facts);
}

// The cloud model's text placed on the page, else the recogniser's lines.
Status read_with_cloud_or_keep_vision(PageOutcome& out, const InkConversionContext& context,
                                      const InkPageInput& page, const PageFacts& facts) {
  BM_TRY(std::optional<std::string> text, ask_cloud_for_page(context, page, facts, out.notes));
  if (text)
    align_or_keep_vision(out, page, facts, *text, SegmentOrigin::VisionLlm);
  else
    keep_vision(out, page, facts);
  return {};
}

// Stroke lines of the page, when its stroke file is a readable version 6
// file; a parse failure is a note, an unknown header is silently none.
std::vector<StrokeLine> stroke_lines_of(const InkPageInput& page, const VisionPage& vision,
                                        std::vector<std::string>& notes) {
  if (!page.stroke_bytes) return {};
  auto version = read_rm_header(*page.stroke_bytes);
  if (!version || *version != kStrokeFileVersion) return {};
  auto parsed = parse_rm_lines(*page.stroke_bytes);
  if (!parsed) {
    notes.push_back(parsed.error().message());
    return {};
  }
  if (vision.width < 1 || vision.height < 1) return {};
  return group_strokes_into_lines(*parsed, vision.width, vision.height);
}

}  // namespace

Result<PageOutcome> convert_ink_page(const InkConversionContext& context, const InkPageInput& page) {
  PageOutcome out;
  out.page_no = page.page_no;

  // A page with nothing written on it has nothing for any tier to convert:
  // its text layer is the exact text, whatever the tier; unless that layer is
  // a few typed words on a scanned picture, whose body only the recogniser
  // can read ("vendor-only" asks no recogniser).
  const bool partly_typed = !page.stroke_bytes && !page.document_lines.empty() && page.document_picture_cover &&
                            *page.document_picture_cover >= kScannedPicture &&
                            context.tier != store::InkTier::VendorOnly;
  if (!page.stroke_bytes && !page.document_lines.empty() && !partly_typed) {
    out.segments = segments_from_document_text(page);
    out.notes.push_back(fmt::format(
        "Nothing was written on this page, so its {} lines are the document's own text, read exactly rather "
        "than recognised.",
        out.segments.size()));
    out.located_fraction = 1.0f;
    out.geometry = PageGeometry::Document;
    out.origin = SegmentOrigin::PdfText;
    return out;
  }

  if (context.tier == store::InkTier::VendorOnly) {
    if (!page.vendor_text) {
      return fail(AppError::not_found(
          fmt::format("vendor text for page {} (the device did not convert it)", page.page_no)));
    }
    out.notes.push_back("Vendor text only: this page has no geometry, so its lines cannot be tinted.");
    out.segments = segments_from_plain_text(page, *page.vendor_text);
    out.geometry = PageGeometry::None;
    out.origin = SegmentOrigin::Vendor;
    return out;
  }

  if (!context.line_locator) return fail(AppError::msg("no line locator for the page"));
  PageFacts facts;
  facts.picture = page.image_path;
  if (page.picture_to_read) {
    BM_TRY(facts.picture, page.picture_to_read());
  }
  BM_TRY(facts.vision, context.line_locator->locate_lines(facts.picture));
  out.vision_confidence = mean_confidence(facts.vision);
  facts.stroke_lines = stroke_lines_of(page, facts.vision, out.notes);
  out.geometry = !facts.stroke_lines.empty() ? PageGeometry::Strokes
                 : !facts.vision.lines.empty() ? PageGeometry::Vision
                                               : PageGeometry::None;
  if (partly_typed) {
    keep_typed_and_recognised(out, page, facts);
    return out;
  }

  switch (context.tier) {
    case store::InkTier::VisionOnly:
      keep_vision(out, page, facts);
      break;
    case store::InkTier::Auto:
      if (page.vendor_text && !is_blank_line(*page.vendor_text)) {
        align_or_keep_vision(out, page, facts, *page.vendor_text, SegmentOrigin::Vendor);
      } else if (out.vision_confidence >= kConfidentVision) {
        out.notes.push_back(fmt::format(
            "Tesseract read this page confidently ({:.2f}); no cloud model was needed.", out.vision_confidence));
        keep_vision(out, page, facts);
      } else {
        BM_TRY_STATUS(read_with_cloud_or_keep_vision(out, context, page, facts));
      }
      break;
    case store::InkTier::ForceLlm:
      BM_TRY_STATUS(read_with_cloud_or_keep_vision(out, context, page, facts));
      break;
    case store::InkTier::VendorOnly:
      break;  // answered above
  }
  return out;
}

InkConversionContext build_ink_conversion_context(store::InkTier tier, bool cloud_transcribe,
                                                  std::string anthropic_model,
                                                  std::shared_ptr<store::SecretStore> secrets,
                                                  std::filesystem::path helper,
                                                  std::shared_ptr<const std::atomic<bool>> cancel) {
  InkConversionContext context;
  context.tier = tier;
  context.line_locator = std::make_shared<AppleVisionReader>(std::move(helper), kHelperAnswerLimit, cancel);
  std::function<bool()> cancelled;
  if (cancel) cancelled = [cancel] { return cancel->load(); };
  auto reader = build_ink_page_reader(cloud_transcribe, std::move(anthropic_model), std::move(secrets), {},
                                      std::move(cancelled));
  if (reader) {
    context.cloud_reader = std::shared_ptr<PageTranscriber>(std::move(*reader));
  } else {
    context.cloud_reader = reader.error().message();
  }
  return context;
}

}  // namespace bm::ink
