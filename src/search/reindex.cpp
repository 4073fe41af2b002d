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

// What a re-index reads of one note, by one statement: the document fields
// chunking reads (none of its other columns, tags or preview are read or
// parsed), its lines in ord order with the fields chunking and the page dates
// read, its transcript revision and stored indexed revision, and the
// identifier mark. An unknown kind or modality reads as get_document reads
// it; a box that does not parse reads as none, as in list_segments.
struct ChunkNote {
  ChunkDocument document;
  IndexedDocument known;
};

Result<ChunkNote> read_chunk_note(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached(
                      "SELECT d.id, d.title, d.captured_at, d.modality, s.kind, "
                      "(SELECT revision FROM transcript_revisions WHERE doc_id = ?1), (SELECT v FROM meta WHERE k = ?2), "
                      "(SELECT v FROM meta WHERE k = ?3), "
                      "g.ord, g.t_start_ms, g.t_end_ms, g.page_no, g.speaker, g.text, g.bbox "
                      "FROM documents d JOIN sources s ON s.id = d.source_id "
                      "LEFT JOIN segments g ON g.doc_id = d.id WHERE d.id = ?1 ORDER BY g.ord"));
  st.bind(1, doc_id).bind(2, indexed_revision_key(doc_id)).bind(3, kIdentifiersIndexedThroughKey);
  ChunkNote out;
  ChunkDocument& d = out.document;
  bool first = true;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    if (first) {
      first = false;
      BM_TRY(d.id, store::column_text(st, 0));
      BM_TRY(d.title, store::column_text(st, 1));
      BM_TRY(d.captured_at, store::column_i64(st, 2));
      BM_TRY(auto modality, store::column_text(st, 3));
      d.modality = store::parse_modality(modality).value_or(store::Modality::Audio);
      BM_TRY(auto kind, store::column_text(st, 4));
      d.source_kind = store::parse_source_kind(kind).value_or(store::SourceKind::LocalFolder);
      out.known.captured_at = d.captured_at;
      out.known.revision = IndexedRevision{st.col_opt_i64(5), st.col_opt_text(6)};
      out.known.identifiers_through = identifiers_indexed_through_of(st.col_opt_text(7));
    }
    // A note without lines comes as one row without a line.
    if (sqlite3_column_type(st.raw(), 8) == SQLITE_NULL) continue;
    ChunkSegment s;
    BM_TRY(s.ord, store::column_i64(st, 8));
    BM_TRY(s.t_start_ms, store::column_opt_i64(st, 9));
    BM_TRY(s.t_end_ms, store::column_opt_i64(st, 10));
    BM_TRY(s.page_no, store::column_opt_i64(st, 11));
    BM_TRY(s.speaker, store::column_opt_text(st, 12));
    BM_TRY(s.text, store::column_text(st, 13));
    if (sqlite3_column_type(st.raw(), 14) == SQLITE_TEXT)
      if (auto box = store::parse_bbox_json(st.col_text(14))) s.box = *box;
    out.known.lines.push_back(std::move(s));
  }
  if (first) return fail(AppError::not_found(fmt::format("document {}", doc_id)));
  return out;
}

}  // namespace

Result<size_t> stage_document_with(IndexBatch& batch, store::Connection& conn, const Chunker& chunker,
                                   std::string_view doc_id) {
  BM_TRY(auto note, read_chunk_note(conn, doc_id));
  const ChunkDocument& document = note.document;
  const IndexedDocument& known = note.known;
  // Names are looked up by the lines' speaker labels: a note without any
  // (typed, scanned or handwritten) has none to read.
  store::SpeakerNames names;
  if (std::ranges::any_of(known.lines, [](const ChunkSegment& s) { return s.speaker.has_value(); })) {
    BM_TRY(names, store::load_speaker_names(conn, doc_id));
  }
  auto chunks = chunker.chunk(document, known.lines, names);
  const size_t count = chunks.size();
  BM_TRY_STATUS(batch.add(conn, doc_id, std::move(chunks), known));
  return count;
}

Result<size_t> index_document_with(store::Connection& conn, const Chunker& chunker,
                                   std::string_view doc_id) {
  IndexBatch batch;
  BM_TRY(size_t chunks, stage_document_with(batch, conn, chunker, doc_id));
  BM_TRY_STATUS(batch.flush(conn));
  return chunks;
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
