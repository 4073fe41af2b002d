// Chunks: the runs of consecutive segments of one document that search ranks,
// answers cite and the embedder turns into vectors. This file owns the chunk
// record, its inputs, the Chunker interface and the assembly of chunks from
// spans; the span rules live in chunk_audio and chunk_pages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/speaker_display_name.h"
#include "store/records.h"

namespace bm::search {

// What chunking reads of a document.
struct ChunkDocument {
  std::string id;
  std::string title;
  int64_t captured_at = 0;  // Unix ms
  store::Modality modality = store::Modality::Text;
  store::SourceKind source_kind = store::SourceKind::Authored;
};

// What chunking reads of one segment; the segments repository provides these
// fields (ord, times, page number, speaker label, text, box) in ord order.
struct ChunkSegment {
  int64_t ord = 0;
  std::optional<int64_t> t_start_ms;
  std::optional<int64_t> t_end_ms;
  std::optional<int64_t> page_no;
  std::optional<std::string> speaker;
  std::string text;
  std::optional<store::BBox> box;
};

// One chunk as the index writer stores it (a chunks row without its id).
struct Chunk {
  std::string doc_id;
  int64_t seg_lo = 0;  // ords, inclusive
  int64_t seg_hi = 0;
  std::optional<int64_t> t_start_ms;
  std::optional<int64_t> t_end_ms;
  std::optional<int64_t> page_lo;  // ink only
  std::optional<int64_t> page_hi;
  std::vector<store::PageLines> page_lines;  // ink only
  std::string text;
  std::string header;
  bool operator==(const Chunk&) const = default;
};

// A half-open range of indices into a document's segment list.
struct Span {
  size_t first = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// The one operation through which the rest of the system chunks a document.
// It cannot fail; any input gives a (possibly empty) list.
class Chunker {
 public:
  virtual ~Chunker() = default;
  virtual std::vector<Chunk> chunk(const ChunkDocument& document,
                                   const std::vector<ChunkSegment>& segments,
                                   const SpeakerNames& speaker_names) const = 0;
};

// The standard, stateless chunker.
std::shared_ptr<const Chunker> standard_chunker();

// Its body: audio by speaker turns, ink and text by pages.
std::vector<Chunk> chunk_document(const ChunkDocument& document,
                                  const std::vector<ChunkSegment>& segments,
                                  const SpeakerNames& speaker_names);

// One chunk per span that has any text. carried_pages (ink only) gives each
// segment its page number.
std::vector<Chunk> build_chunks(const ChunkDocument& document,
                                const std::vector<ChunkSegment>& segments,
                                const std::vector<Span>& spans, const SpeakerNames& speaker_names,
                                const std::vector<int64_t>* carried_pages);

// The one-line header: title, capture date, speakers of the span, source.
std::string chunk_header(const ChunkDocument& document, const std::vector<ChunkSegment>& segments,
                         Span span, const SpeakerNames& speaker_names);

// The label the header shows for a source kind ("Recorder", "Sample notes").
std::string_view source_label(store::SourceKind kind);

}  // namespace bm::search
