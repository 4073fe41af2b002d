// One document: read, chunk, index, count.
#include "search/reindex.h"

#include <algorithm>

#include <sqlite3.h>

#include <fmt/format.h>

#include "search/index_writer.h"
#include "store/records.h"
#include "store/row_reader.h"
#include "store/segments.h"

namespace bm::search {

namespace {

// The document fields chunking reads, by position: none of the document's
// other columns, tags or preview are read or parsed for a re-index. An
// unknown kind or modality reads as get_document reads it.
Result<ChunkDocument> read_chunk_document(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT d.id, d.title, d.captured_at, d.modality, s.kind FROM documents d "
                              "JOIN sources s ON s.id = d.source_id WHERE d.id = ?1"));
  st.bind(1, doc_id);
  BM_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found(fmt::format("document {}", doc_id)));
  ChunkDocument d;
  BM_TRY(d.id, store::column_text(st, 0));
  BM_TRY(d.title, store::column_text(st, 1));
  BM_TRY(d.captured_at, store::column_i64(st, 2));
  BM_TRY(auto modality, store::column_text(st, 3));
  d.modality = store::parse_modality(modality).value_or(store::Modality::Audio);
  BM_TRY(auto kind, store::column_text(st, 4));
  d.source_kind = store::parse_source_kind(kind).value_or(store::SourceKind::LocalFolder);
  return d;
}

// The line fields chunking and the page dates read, in ord order. A box that
// does not parse reads as none, as in list_segments.
Result<std::vector<ChunkSegment>> read_chunk_segments(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT ord, t_start_ms, t_end_ms, page_no, speaker, text, bbox FROM segments "
                              "WHERE doc_id = ?1 ORDER BY ord"));
  st.bind(1, doc_id);
  std::vector<ChunkSegment> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    ChunkSegment s;
    BM_TRY(s.ord, store::column_i64(st, 0));
    BM_TRY(s.t_start_ms, store::column_opt_i64(st, 1));
    BM_TRY(s.t_end_ms, store::column_opt_i64(st, 2));
    BM_TRY(s.page_no, store::column_opt_i64(st, 3));
    BM_TRY(s.speaker, store::column_opt_text(st, 4));
    BM_TRY(s.text, store::column_text(st, 5));
    if (sqlite3_column_type(st.raw(), 6) == SQLITE_TEXT)
      if (auto box = store::parse_bbox_json(st.col_text(6))) s.box = *box;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<size_t> index_document_with(store::Connection& conn, const Chunker& chunker,
                                   std::string_view doc_id) {
  BM_TRY(auto document, read_chunk_document(conn, doc_id));
  IndexedDocument known{document.captured_at, {}};
  BM_TRY(known.lines, read_chunk_segments(conn, doc_id));
  // Names are looked up by the lines' speaker labels: a note without any
  // (typed, scanned or handwritten) has none to read.
  store::SpeakerNames names;
  if (std::ranges::any_of(known.lines, [](const ChunkSegment& s) { return s.speaker.has_value(); })) {
    BM_TRY(names, store::load_speaker_names(conn, doc_id));
  }
  auto chunks = chunker.chunk(document, known.lines, names);
  BM_TRY(auto ids, index_document(conn, doc_id, chunks, known));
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
