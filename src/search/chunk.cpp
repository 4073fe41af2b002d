// Assembly of chunks from spans: joined text (with the whole form of a word
// hyphenated at a line's end), spans, times, page lines and the header; and
// the dispatch on the document's modality.
#include "search/chunk.h"

#include <array>

#include <unicode/utf8.h>

#include "search/broken_words.h"
#include "search/chunk_audio.h"
#include "search/chunk_pages.h"
#include "search/words.h"
#include "store/local_date.h"
#include "store/text_trim.h"

namespace bm::search {

namespace {

// Turns a document's segments into chunks ready for indexing. chunk_document picks the spans by
// modality, and build_chunks makes at most one chunk from each span, in span order. A span is a
// half-open range of indexes into the segments vector, while a chunk's seg_lo and seg_hi are
// inclusive ord values. The carried pages run parallel to the segments, one per index, and both
// the text and the page lines depend on that.
constexpr size_t kHeaderTitleLimit = 120;  // code points
constexpr size_t kHeaderSpeakerLimit = 3;
constexpr std::string_view kHeaderSeparator = " \u00B7 ";
constexpr std::string_view kEllipsis = "\u2026";

class StandardChunker final : public Chunker {
 public:
  std::vector<Chunk> chunk(const ChunkDocument& document,
                           const std::vector<ChunkSegment>& segments,
                           const SpeakerNames& speaker_names) const override {
    return chunk_document(document, segments, speaker_names);
  }
};

// The title with white space runs collapsed, cut to the header limit.
std::string header_title(std::string_view title) {
  std::string collapsed;
  for (const auto& w : split_words(title)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w.text;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(collapsed.data());
  int32_t length = static_cast<int32_t>(collapsed.size());
  int32_t i = 0;
  size_t count = 0;
  // U8_FWD_1 steps over a whole UTF-8 sequence, so the cut cannot split a character. A title of
  // 120 code points ends the loop with i at the length and comes back whole; one of 121 is cut
  // after 120.
  while (i < length && count < kHeaderTitleLimit) {
    U8_FWD_1(s, i, length);
    ++count;
  }
  if (i >= length) return collapsed;
  // The cut can fall just after a blank; trimming sets the ellipsis directly against the last
  // word.
  std::string cut(trim_white_space_end(std::string_view(collapsed).substr(0, static_cast<size_t>(i))));
  cut += kEllipsis;
  return cut;
}

// Lists the span's speakers by first appearance, comparing display names, so two speakers shown
// under one name appear once. Four names A, B, C and D give "A, B, C, …"; no named speaker gives
// an empty string.
std::string header_speakers(const std::vector<ChunkSegment>& segments, Span span,
                            const SpeakerNames& names) {
  std::vector<std::string> listed;
  for (size_t i = span.first; i < span.end; ++i) {
    if (!segments[i].speaker) continue;
    std::string name = speaker_display_name(names, *segments[i].speaker);
    if (name.empty()) continue;
    bool seen = false;
    for (const auto& l : listed) seen = seen || l == name;
    if (!seen) listed.push_back(std::move(name));
  }
  // These views point into the strings of `listed`, which must stay unchanged until `out` is
  // built.
  std::vector<std::string_view> kept;
  for (const auto& l : listed)
    if (auto t = trim_white_space(l); !t.empty()) kept.push_back(t);
  std::string out;
  for (size_t i = 0; i < kept.size() && i < kHeaderSpeakerLimit; ++i) {
    if (i) out += ", ";
    out += kept[i];
  }
  if (kept.size() > kHeaderSpeakerLimit) {
    out += ", ";
    out += kEllipsis;
  }
  return out;
}

// For ink, `carried_pages` must be non-null with an entry for each segment; other modalities do
// not read it. The result is empty when no line of the span shows anything.
std::string joined_text(const ChunkDocument& document, const std::vector<ChunkSegment>& segments,
                        Span span, const std::vector<int64_t>* carried_pages) {
  std::string text;
  // The last segment actually written, not simply the one before i, so a skipped blank segment
  // neither adds a separator nor hides a change of speaker or page.
  const ChunkSegment* previous = nullptr;
  size_t previous_index = 0;
  for (size_t i = span.first; i < span.end; ++i) {
    std::string_view line = trim_white_space(segments[i].text);
    // A line of zero-width spaces or byte order marks alone reads as blank; a
    // chunk of them would be embedded and come first in meaning search,
    // with nothing to show.
    if (!store::shows_anything(line)) continue;
    if (previous) {
      switch (document.modality) {
        case store::Modality::Audio:
          text += previous->speaker != segments[i].speaker ? "\n" : " ";
          break;
        case store::Modality::Ink:
          text += (*carried_pages)[previous_index] == (*carried_pages)[i] ? "\n" : "\n\n";
          break;
        case store::Modality::Text:
          text += "\n";
          break;
      }
    }
    text += line;
    if (document.modality != store::Modality::Audio) {
      // A word hyphenated at this line's end is indexed whole beside its
      // printed pieces, also when its rest begins the next chunk.
      // A printed page's footer or the next page's header holding only its
      // number stands between a word broken at a page's end and its rest.
      int furniture = 0;
      for (size_t next = i + 1; next < segments.size(); ++next) {
        std::string_view following = trim_white_space(segments[next].text);
        if (!store::shows_anything(following)) continue;
        // The limit of two is also the one joined_words_in uses when it finds the joined word
        // again in the chunk's text, so the two must change together.
        if (document.modality == store::Modality::Ink && furniture < 2 && is_page_number_line(following)) {
          ++furniture;
          continue;
        }
        if (auto joined = word_broken_at_line_end(line, following)) {
          // joined_words_in splits the line at its last blank, so this form must hold: "the
          // declara-" before "tions. Of" is written "the declara- declarations."
          text += ' ';
          text += *joined;
        }
        break;
      }
    }
    previous = &segments[i];
    previous_index = i;
  }
  return text;
}

}  // namespace

// The enum's numeric value is the index, so the labels must stay in the order of SourceKind's
// values.
std::string_view source_label(store::SourceKind kind) {
  static constexpr std::array<std::string_view, 10> kLabels = {
      "Plaud", "HiDock", "HiDock over USB", "reMarkable", "reMarkable over USB",
      "inq",   "Folder", "Recorder",        "Authored",   "Sample notes"};
  return kLabels[static_cast<size_t>(kind)];
}

// The date and the source label are always present, while an empty title or speaker list is left
// out together with its separator. Speakers come from the span, so chunks of one document can have
// different headers.
std::string chunk_header(const ChunkDocument& document, const std::vector<ChunkSegment>& segments,
                         Span span, const SpeakerNames& speaker_names) {
  std::string header;
  auto add = [&](std::string_view piece) {
    if (!header.empty()) header += kHeaderSeparator;
    header += piece;
  };
  if (std::string title = header_title(document.title); !title.empty()) add(title);
  add(store::format_local_date(document.captured_at));
  if (std::string speakers = header_speakers(segments, span, speaker_names); !speakers.empty())
    add(speakers);
  add(source_label(document.source_kind));
  return header;
}

std::vector<Chunk> build_chunks(const ChunkDocument& document,
                                const std::vector<ChunkSegment>& segments,
                                const std::vector<Span>& spans, const SpeakerNames& speaker_names,
                                const std::vector<int64_t>* carried_pages) {
  bool ink = document.modality == store::Modality::Ink && carried_pages &&
             carried_pages->size() == segments.size();
  // Declared outside the block because `carried_pages` points to it until the function returns. It
  // stands in when an ink document comes with no page vector or one of the wrong size.
  std::vector<int64_t> fallback_pages;
  if (document.modality == store::Modality::Ink && !ink) {
    fallback_pages = carried_page_numbers(segments);
    carried_pages = &fallback_pages;
    ink = true;
  }

  std::vector<Chunk> chunks;
  for (const Span& span : spans) {
    // Past this check the span holds at least one valid index, which the reads of its first and
    // last segment below rely on.
    if (span.first >= span.end || span.end > segments.size()) continue;
    std::string text = joined_text(document, segments, span, carried_pages);
    if (text.empty()) continue;
    Chunk c;
    c.doc_id = document.id;
    // The ord range covers the whole span, including segments whose blank lines were left out of
    // the text.
    c.seg_lo = segments[span.first].ord;
    c.seg_hi = segments[span.end - 1].ord;
    for (size_t i = span.first; i < span.end; ++i) {
      // Takes the first start and the last end that are present, in segment order; segments
      // without times are passed over.
      if (!c.t_start_ms && segments[i].t_start_ms) c.t_start_ms = segments[i].t_start_ms;
      if (segments[i].t_end_ms) c.t_end_ms = segments[i].t_end_ms;
    }
    if (ink) {
      for (size_t i = span.first; i < span.end; ++i) {
        int64_t page = (*carried_pages)[i];
        // Consecutive segments on one page share an entry whose seg_hi grows with each: pages 3,
        // 3, 4 give two entries.
        if (c.page_lines.empty() || c.page_lines.back().page_no != page)
          c.page_lines.push_back({page, segments[i].ord, segments[i].ord, {}});
        store::PageLines& entry = c.page_lines.back();
        entry.seg_hi = segments[i].ord;
        if (segments[i].box) entry.boxes.push_back(*segments[i].box);
      }
      c.page_lo = c.page_lines.front().page_no;
      c.page_hi = c.page_lines.back().page_no;
    }
    c.text = std::move(text);
    c.header = chunk_header(document, segments, span, speaker_names);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

std::vector<Chunk> chunk_document(const ChunkDocument& document,
                                  const std::vector<ChunkSegment>& segments,
                                  const SpeakerNames& speaker_names) {
  if (segments.empty()) return {};
  if (document.modality == store::Modality::Audio)
    return build_chunks(document, segments, audio_spans(segments), speaker_names, nullptr);
  std::vector<int64_t> pages = carried_page_numbers(segments);
  return build_chunks(document, segments, page_spans(segments), speaker_names,
                      document.modality == store::Modality::Ink ? &pages : nullptr);
}

// The static is built once, on the first call, even when threads race to it; callers share that
// one const instance.
std::shared_ptr<const Chunker> standard_chunker() {
  static const std::shared_ptr<const Chunker> instance = std::make_shared<StandardChunker>();
  return instance;
}

}  // namespace bm::search
