// One document: read, chunk, index, count.
#include "search/reindex.h"

#include "search/index_writer.h"

namespace bm::search {

ChunkDocument chunk_document_of(const store::Document& d) {
  return ChunkDocument{d.id, d.title, d.captured_at, d.modality, d.source_kind};
}

std::vector<ChunkSegment> chunk_segments_of(const std::vector<store::Segment>& segments) {
  std::vector<ChunkSegment> out;
  out.reserve(segments.size());
  for (const auto& s : segments)
    out.push_back(ChunkSegment{s.ord, s.t_start_ms, s.t_end_ms, s.page_no, s.speaker, s.text, s.bbox});
  return out;
}

Result<size_t> index_document_with(store::Connection& conn, const Chunker& chunker,
                                   std::string_view doc_id) {
  BM_TRY(auto document, store::get_document(conn, doc_id));
  BM_TRY(auto segments, store::list_segments(conn, doc_id));
  BM_TRY(auto names, store::load_speaker_names(conn, doc_id));
  auto chunks = chunker.chunk(chunk_document_of(document), chunk_segments_of(segments), names);
  BM_TRY(auto ids, index_document(conn, doc_id, chunks));
  return ids.size();
}

Result<size_t> reindex_document_with(store::Connection& conn, const Chunker& chunker,
                                     std::string_view doc_id) {
  BM_TRY(size_t chunks, index_document_with(conn, chunker, doc_id));
  BM_TRY_STATUS(index_counts(conn));
  return chunks;
}

Result<size_t> reindex_document(store::Connection& conn, const ChunkerSlot& slot,
                                std::string_view doc_id) {
  auto chunker = slot.installed();
  if (!chunker) return size_t{0};
  return reindex_document_with(conn, *chunker, doc_id);
}

}  // namespace bm::search
