// index_document, delete_document_index and index_counts on the archive.
#include "search/index_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/json.h"
#include "search/identifiers.h"
#include "search/page_dates.h"
#include "search/search_filter_clause.h"
#include "search/vector_store.h"
#include "store/launch_upkeep.h"
#include "store/library_filter.h"
#include "store/records.h"
#include "store/settings_kv.h"

namespace bm::search {

namespace {

// New chunk rows written by one statement: eleven values each, well inside
// SQLite's limit on bound values.
constexpr size_t kChunksPerInsert = 200;

using store::Blob;
using store::Connection;

std::optional<int64_t> captured_at(Connection& conn, std::string_view doc_id) {
  // A capture time that cannot be read leaves the index without a reference
  // date; it is not an error.
  auto st = conn.cached("SELECT captured_at FROM documents WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, doc_id);
  auto row = st->step();
  if (!row || !*row || st->col_is_null(0)) return std::nullopt;
  return st->col_i64(0);
}

// The lines page dates are read from: ord, page number and text, in ord order.
Result<std::vector<ChunkSegment>> page_date_segments(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT ord, page_no, text FROM segments WHERE doc_id = ?1 ORDER BY ord"));
  st.bind(1, doc_id);
  std::vector<ChunkSegment> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    ChunkSegment s;
    s.ord = st.col_i64(0);
    s.page_no = st.col_opt_i64(1);
    s.text = st.col_text(2);
    out.push_back(std::move(s));
  }
  return out;
}

// A chunk's identifiers: those of its text, then those of its header (given,
// as the chunks of a note share one) that the list does not hold yet (same
// kind and norm).
std::vector<Identifier> chunk_identifiers(std::string_view text, const std::vector<Identifier>& of_header,
                                          const std::optional<CivilDate>& reference) {
  std::vector<Identifier> ids = extract_identifiers(text, reference);
  size_t from_text = ids.size();
  for (const auto& id : of_header) {
    bool held = false;
    for (size_t i = 0; i < from_text && !held; ++i)
      held = ids[i].kind == id.kind && ids[i].norm == id.norm;
    if (!held) ids.push_back(id);
  }
  return ids;
}

// One stored value, as written and as read back, so that rows about to be
// written can be set beside the rows already there.
using Cell = std::variant<std::monostate, int64_t, std::string, std::vector<uint8_t>>;

Cell cell_of(const std::optional<int64_t>& v) { return v ? Cell(*v) : Cell(); }

Cell cell_of(const std::optional<Address16>& a) {
  return a ? Cell(std::vector<uint8_t>(a->begin(), a->end())) : Cell();
}

void bind_cell(store::Statement& st, int index, const Cell& cell) {
  if (const auto* n = std::get_if<int64_t>(&cell))
    st.bind(index, *n);
  else if (const auto* t = std::get_if<std::string>(&cell))
    st.bind(index, *t);
  else if (const auto* b = std::get_if<std::vector<uint8_t>>(&cell))
    st.bind(index, Blob(b->data(), b->size()));
  else
    st.bind(index, nullptr);
}

Cell read_cell(const store::Statement& st, int i) {
  switch (sqlite3_column_type(st.raw(), i)) {
    case SQLITE_NULL: return {};
    case SQLITE_INTEGER: return st.col_i64(i);
    case SQLITE_BLOB: return st.col_blob(i);
    default: return st.col_text(i);
  }
}

// A chunk row's columns after its span: t_start_ms, t_end_ms, page_lo,
// page_hi, bbox_json, text, header.
using ChunkCells = std::array<Cell, 7>;

ChunkCells chunk_cells(const Chunk& chunk) {
  return {cell_of(chunk.t_start_ms), cell_of(chunk.t_end_ms), cell_of(chunk.page_lo), cell_of(chunk.page_hi),
          json_text(store::page_lines_to_json(chunk.page_lines)), chunk.text, chunk.header};
}

// An identifier row after its chunk id: kind, text, norm, confidence, family,
// addr_lo, addr_hi, epoch_day, month, day, year_inferred, ambiguous, preferred.
using IdentifierCells = std::array<Cell, 13>;

IdentifierCells identifier_cells(const Identifier& id) {
  const bool date = id.kind == IdentifierKind::Date;
  return {std::string(to_text(id.kind)),
          id.text,
          id.norm,
          int64_t{id.confidence},
          id.family ? Cell(std::string(to_text(*id.family))) : Cell(),
          cell_of(id.addr_lo),
          cell_of(id.addr_hi),
          date ? cell_of(id.epoch_day) : Cell(),
          date ? Cell(int64_t{id.month}) : Cell(),
          date ? Cell(int64_t{id.day}) : Cell(),
          int64_t{date && id.year_inferred},
          int64_t{date && id.ambiguous},
          int64_t{!date || id.preferred}};
}

// A kept chunk's rows as stored, to be set beside the rows it would get now.
Result<std::vector<IdentifierCells>> stored_identifiers(Connection& conn, int64_t chunk_id) {
  BM_TRY(auto st, conn.cached(
                      "SELECT kind, text, norm, confidence, family, addr_lo, addr_hi, epoch_day, month, day, "
                      "year_inferred, ambiguous, preferred FROM chunk_identifiers WHERE chunk_id = ?1 ORDER BY ord"));
  st.bind(1, chunk_id);
  std::vector<IdentifierCells> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    IdentifierCells cells;
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = read_cell(st, static_cast<int>(i));
    out.push_back(std::move(cells));
  }
  return out;
}

// Identifier rows of one or more chunks, each with its chunk's id and its
// place in the chunk's list, which keys the row and keeps the order.
struct IdentifierRow {
  int64_t chunk_id;
  int64_t ord;
  IdentifierCells cells;
};

void add_identifier_rows(std::vector<IdentifierRow>& out, int64_t chunk_id, std::string_view text,
                         const std::vector<Identifier>& of_header, const std::optional<CivilDate>& reference) {
  int64_t ord = 0;
  for (const auto& identifier : chunk_identifiers(text, of_header, reference))
    out.push_back({chunk_id, ord++, identifier_cells(identifier)});
}

void add_identifier_rows(std::vector<IdentifierRow>& out, int64_t chunk_id, const Chunk& chunk,
                         const std::optional<CivilDate>& reference) {
  add_identifier_rows(out, chunk_id, chunk.text, extract_identifiers(chunk.header, reference), reference);
}

// Several rows to a statement: a note's identifiers then cost one statement
// in place of one each. Every row count up to this bound has its cached text.
constexpr size_t kIdentifiersPerInsert = 16;

constexpr std::string_view kIdentifierColumns =
    "chunk_id, ord, kind, text, norm, confidence, family, addr_lo, addr_hi, epoch_day, month, day, "
    "year_inferred, ambiguous, preferred";

// Into chunk_identifiers or a table of the same columns.
Status insert_identifiers(Connection& conn, std::string_view table, const std::vector<IdentifierRow>& rows) {
  for (size_t from = 0; from < rows.size(); from += kIdentifiersPerInsert) {
    const size_t n = std::min(kIdentifiersPerInsert, rows.size() - from);
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", table, kIdentifierColumns);
    for (size_t k = 0; k < n; ++k) {
      sql += k ? ", (?" : "(?";
      for (int c = 1; c < 15; ++c) sql += ", ?";
      sql += ')';
    }
    BM_TRY(auto st, conn.cached(sql));
    int index = 1;
    for (size_t k = from; k < from + n; ++k) {
      st.bind(index, rows[k].chunk_id).bind(index + 1, rows[k].ord);
      for (size_t i = 0; i < rows[k].cells.size(); ++i) bind_cell(st, index + 2 + static_cast<int>(i), rows[k].cells[i]);
      index += 15;
    }
    BM_TRY_STATUS(st.run());
    st.reset();
  }
  return {};
}

// Replaces a kept chunk's identifier rows unless they are already these.
Status write_identifiers(Connection& conn, int64_t chunk_id, const Chunk& chunk,
                         const std::optional<CivilDate>& reference) {
  std::vector<IdentifierRow> rows;
  add_identifier_rows(rows, chunk_id, chunk, reference);
  BM_TRY(auto stored, stored_identifiers(conn, chunk_id));
  if (std::ranges::equal(stored, rows, {}, {}, &IdentifierRow::cells)) return {};
  BM_TRY(auto st, conn.cached("DELETE FROM chunk_identifiers WHERE chunk_id = ?1"));
  st.bind(1, chunk_id);
  BM_TRY_STATUS(st.run());
  return insert_identifiers(conn, "chunk_identifiers", rows);
}

// The identifier mark as stored now.
Result<int64_t> identifiers_indexed_through(Connection& conn) {
  BM_TRY(auto stored, store::meta_get(conn, kIdentifiersIndexedThroughKey));
  return identifiers_indexed_through_of(stored);
}

// The rows of every chunk above `through`, made from its text, its header and
// its note's capture time; or, in their place, a fingerprint of all that the
// rows are made from, `through` included.
struct UnindexedRows {
  std::vector<IdentifierRow> rows;
  int64_t last_chunk_id = 0;  // `through` when no chunk is above it
  uint64_t fingerprint = 0;  // made only when the rows are not
};

Result<UnindexedRows> unindexed_rows(Connection& conn, int64_t through, bool want_rows) {
  BM_TRY(auto st, conn.cached("SELECT c.id, c.text, c.header, d.captured_at FROM chunks c LEFT JOIN documents d "
                              "ON d.id = c.doc_id WHERE c.id > ?1 ORDER BY c.id"));
  st.bind(1, through);
  UnindexedRows out;
  out.last_chunk_id = through;
  // Each value hashed alone and folded in, as boost's hash_combine does.
  uint64_t fingerprint = 0;
  auto fold_in = [&](uint64_t h) { fingerprint ^= h + 0x9e3779b97f4a7c15ULL + (fingerprint << 6) + (fingerprint >> 2); };
  fold_in(static_cast<uint64_t>(through));
  // The header's identifiers, made again only when the header or the capture
  // time differs from the chunk before's (a note's chunks share them).
  std::optional<std::pair<std::string, std::optional<int64_t>>> header_of;
  std::vector<Identifier> of_header;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    const int64_t id = st.col_i64(0);
    const std::string text = st.col_text(1);
    const std::string header = st.col_text(2);
    const std::optional<int64_t> captured_at = st.col_opt_i64(3);
    out.last_chunk_id = id;
    if (!want_rows) {
      fold_in(static_cast<uint64_t>(id));
      fold_in(std::hash<std::string>{}(text));
      fold_in(std::hash<std::string>{}(header));
      fold_in(captured_at ? std::hash<int64_t>{}(*captured_at) : 0x5bd1e995ULL);
      continue;
    }
    std::optional<CivilDate> reference;
    if (captured_at) reference = local_calendar_date_in_range(*captured_at);
    if (!header_of || header_of->first != header || header_of->second != captured_at) {
      of_header = extract_identifiers(header, reference);
      header_of.emplace(header, captured_at);
    }
    add_identifier_rows(out.rows, id, text, of_header, reference);
  }
  if (!want_rows) out.fingerprint = fingerprint;
  return out;
}

// Writes the rows of every chunk above `through` into chunk_identifiers and
// moves the mark to the last of them.
Status index_unindexed_identifiers(Connection& conn, int64_t through) {
  BM_TRY(auto unindexed, unindexed_rows(conn, through, true));
  BM_TRY_STATUS(insert_identifiers(conn, "chunk_identifiers", unindexed.rows));
  return store::meta_set_i64(conn, kIdentifiersIndexedThroughKey, unindexed.last_chunk_id);
}

// Every statement that writes the full-text tables makes them write out what
// the statement before left pending. So a kept chunk is rewritten in place,
// one statement for its old and new text, and only where it changed; new
// chunks go in a batch to a statement.
// A chunk above the identifier mark has no rows to replace: they are made
// from its text when the mark passes it.
Status rewrite_kept_chunk(Connection& conn, const Chunk& chunk, int64_t id, const ChunkCells& old,
                          const std::optional<CivilDate>& reference, int64_t identifiers_through) {
  const ChunkCells cells = chunk_cells(chunk);
  if (old != cells) {
    BM_TRY(auto st, conn.cached(
                        "UPDATE chunks SET seg_lo = ?2, seg_hi = ?3, t_start_ms = ?4, t_end_ms = ?5, "
                        "page_lo = ?6, page_hi = ?7, bbox_json = ?8, text = ?9, header = ?10 "
                        "WHERE id = ?1"));
    st.bind_all(id, chunk.seg_lo, chunk.seg_hi);
    for (size_t i = 0; i < cells.size(); ++i) bind_cell(st, static_cast<int>(i) + 4, cells[i]);
    BM_TRY_STATUS(st.run());
  }
  if (id > identifiers_through) return {};
  return write_identifiers(conn, id, chunk, reference);
}

// A new chunk to insert: its document and its note's reference date.
struct FreshChunk {
  std::string_view doc_id;
  const Chunk* chunk;
  const std::optional<CivilDate>* reference;
};

// Inserts the chunks in order and answers their ids: the ones SQLite would
// give them one insert at a time, each the largest id so far plus one. A new
// chunk above the identifier mark (the common case) writes no identifier row;
// one at or below it (its id freed by a chunk removed since) has its rows
// written at once.
Result<std::vector<int64_t>> insert_chunks(Connection& conn, const std::vector<FreshChunk>& fresh,
                                           int64_t identifiers_through) {
  std::vector<int64_t> ids;
  if (fresh.empty()) return ids;
  // Several chunks are numbered here, from the largest id, so that they go in
  // by one statement; a single one (a short note) is numbered by SQLite the
  // same way, which saves reading the largest id.
  int64_t next = 0;
  bool numbered = false;
  if (fresh.size() > 1) {
    BM_TRY(auto top, conn.query_i64("SELECT max(id) FROM chunks"));
    next = top.value_or(0);
    // Past the largest id SQLite picks ids at random; leave that to it.
    numbered = next <= INT64_MAX - static_cast<int64_t>(fresh.size());
  }
  for (size_t from = 0; from < fresh.size(); from += kChunksPerInsert) {
    const size_t n = std::min(kChunksPerInsert, fresh.size() - from);
    const size_t batch = numbered ? n : 1;
    std::string sql = "INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, t_start_ms, t_end_ms, page_lo, page_hi, "
                      "bbox_json, text, header) VALUES ";
    for (size_t k = 0; k < batch; ++k) sql += k ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // A full batch or a single row is the common text: kept in the cache.
    BM_TRY(auto st, batch == kChunksPerInsert || batch == 1 ? conn.cached(sql) : conn.prepare(sql));
    for (size_t at = from; at < from + n; at += batch) {
      int index = 1;
      for (size_t k = at; k < at + batch; ++k) {
        const Chunk& chunk = *fresh[k].chunk;
        if (numbered)
          st.bind(index, next + 1 + static_cast<int64_t>(k));
        else
          st.bind(index, nullptr);
        st.bind(index + 1, fresh[k].doc_id).bind(index + 2, chunk.seg_lo).bind(index + 3, chunk.seg_hi);
        const ChunkCells cells = chunk_cells(chunk);
        for (size_t i = 0; i < cells.size(); ++i) bind_cell(st, index + 4 + static_cast<int>(i), cells[i]);
        index += 11;
      }
      BM_TRY_STATUS(st.run());
      st.reset();
      if (!numbered) ids.push_back(conn.last_insert_rowid());
    }
  }
  if (numbered)
    for (size_t k = 0; k < fresh.size(); ++k) ids.push_back(next + 1 + static_cast<int64_t>(k));
  std::vector<IdentifierRow> rows;
  for (size_t k = 0; k < fresh.size(); ++k)
    if (ids[k] <= identifiers_through) add_identifier_rows(rows, ids[k], *fresh[k].chunk, *fresh[k].reference);
  BM_TRY_STATUS(insert_identifiers(conn, "chunk_identifiers", rows));
  // The rows of the chunks above the mark are written once they span
  // kUnindexedChunkIds ids, so a search makes those of fewer chunks.
  const int64_t last = *std::ranges::max_element(ids);
  if (last > identifiers_through &&
      static_cast<uint64_t>(last) - static_cast<uint64_t>(identifiers_through) >= kUnindexedChunkIds)
    BM_TRY_STATUS(index_unindexed_identifiers(conn, identifiers_through));
  return ids;
}

Status run_for_doc(Connection& conn, std::string_view sql, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, doc_id);
  return st.run();
}

// Stores the transcript revision the document's rows now reflect; a
// document whose lines were never written through the revision keeper has
// none, and keeps none. Nor does one indexed at its first revision: the sweep
// reads a missing row as revision 1, so a note indexed once after its lines
// were first written, the common case, writes no row here (with a commit per
// note, every page written costs the commit). A row that already holds the
// wanted value is left alone. The revision and the stored value are read by
// one statement, unless the caller read them.
Status record_indexed_revision(Connection& conn, std::string_view doc_id,
                               const std::optional<IndexedRevision>& known) {
  const std::string key = indexed_revision_key(doc_id);
  IndexedRevision read;
  if (known) {
    read = *known;
  } else {
    BM_TRY(auto st, conn.cached("SELECT (SELECT revision FROM transcript_revisions WHERE doc_id = ?1), "
                                "(SELECT v FROM meta WHERE k = ?2)"));
    st.bind(1, doc_id).bind(2, key);
    BM_TRY(bool row, st.step());
    if (row) {
      read.transcript = st.col_opt_i64(0);
      read.stored = st.col_opt_text(1);
    }
    st.reset();
  }
  std::optional<std::string> wanted;
  if (read.transcript && *read.transcript != kUnrecordedIndexedRevision) wanted = std::to_string(*read.transcript);
  if (read.stored == wanted) return {};
  if (!wanted) return store::meta_delete(conn, key);
  return store::meta_set(conn, key, *wanted);
}

}  // namespace

int64_t identifiers_indexed_through_of(const std::optional<std::string>& stored) {
  if (!stored) return INT64_MAX;
  return store::parse_meta_i64(*stored).value_or(INT64_MAX);
}

Status refresh_unindexed_identifiers(Connection& conn) {
  // Rows of the connection's own tables: what is kept beside the archive's
  // mark (the sweeps' memos, counts, held lists) stays good across them.
  const store::ScratchWrites scratch(conn);
  // Cached, as every identifier search runs them: once the tables exist each
  // is a statement that does nothing.
  for (const auto& create : {fmt::format("CREATE TABLE IF NOT EXISTS {} (chunk_id INTEGER NOT NULL, ord INTEGER NOT "
                                         "NULL, kind TEXT NOT NULL, text TEXT NOT NULL, norm TEXT NOT NULL, "
                                         "confidence INTEGER NOT NULL, family TEXT, addr_lo BLOB, addr_hi BLOB, "
                                         "epoch_day INTEGER, month INTEGER, day INTEGER, year_inferred INTEGER NOT "
                                         "NULL, ambiguous INTEGER NOT NULL, preferred INTEGER NOT NULL, PRIMARY KEY "
                                         "(chunk_id, ord)) WITHOUT ROWID",
                                         kUnindexedIdentifiersTable),
                             fmt::format("CREATE TABLE IF NOT EXISTS {}_source (fingerprint INTEGER NOT NULL)",
                                         kUnindexedIdentifiersTable)}) {
    BM_TRY(auto st, conn.cached(create));
    BM_TRY_STATUS(st.run());
  }
  BM_TRY(const int64_t through, identifiers_indexed_through(conn));
  BM_TRY(auto current, unindexed_rows(conn, through, false));
  const auto fingerprint = static_cast<int64_t>(current.fingerprint);
  {
    BM_TRY(auto st, conn.cached(fmt::format("SELECT fingerprint FROM {}_source", kUnindexedIdentifiersTable)));
    BM_TRY(bool row, st.step());
    if (row && st.col_i64(0) == fingerprint) return {};
  }
  // The fingerprint goes first and comes back last: a refresh cut short is
  // made again by the next.
  BM_TRY_STATUS(conn.exec(fmt::format("DELETE FROM {0}_source; DELETE FROM {0};", kUnindexedIdentifiersTable)));
  BM_TRY(auto unindexed, unindexed_rows(conn, through, true));
  BM_TRY_STATUS(insert_identifiers(conn, kUnindexedIdentifiersTable, unindexed.rows));
  BM_TRY(auto st, conn.cached(fmt::format("INSERT INTO {}_source VALUES (?1)", kUnindexedIdentifiersTable)));
  st.bind(1, fingerprint);
  return st.run();
}

std::string indexed_revision_key(std::string_view doc_id) {
  std::string key(kIndexedRevisionKey);
  key += doc_id;
  return key;
}

Status delete_document_index(Connection& conn, std::string_view doc_id) {
  // Vectors first: they are found through the chunk rows, and vec_chunks has
  // no foreign key that would remove its rows with them.
  {
    BM_TRY(auto ids_of, conn.cached("SELECT id FROM chunks WHERE doc_id = ?1"));
    ids_of.bind(1, doc_id);
    BM_TRY(auto ids, read_chunk_ids(ids_of));
    BM_TRY_STATUS(delete_chunk_vectors(conn, ids));
  }
  BM_TRY_STATUS(run_for_doc(conn, "DELETE FROM page_dates WHERE doc_id = ?1", doc_id));
  BM_TRY_STATUS(store::meta_delete(conn, indexed_revision_key(doc_id)));
  return run_for_doc(conn, "DELETE FROM chunks WHERE doc_id = ?1", doc_id);
}

Result<std::vector<int64_t>> index_document(Connection& conn, std::string_view doc_id,
                                            const std::vector<Chunk>& chunks) {
  IndexedDocument known;
  known.captured_at = captured_at(conn, doc_id);
  BM_TRY(known.lines, page_date_segments(conn, doc_id));
  return index_document(conn, doc_id, chunks, known);
}

Result<std::vector<int64_t>> index_document(Connection& conn, std::string_view doc_id,
                                            const std::vector<Chunk>& chunks, const IndexedDocument& known) {
  IndexBatch batch;
  BM_TRY_STATUS(batch.add(conn, doc_id, chunks, known));
  BM_TRY(auto ids, batch.flush(conn));
  return std::move(ids.front());
}

Status IndexBatch::add(Connection& conn, std::string_view doc_id, std::vector<Chunk> chunks,
                       const IndexedDocument& known) {
  // Its old rows are read below: the ones still waiting here go in first.
  if (std::ranges::any_of(staged_, [&](const Staged& s) { return s.doc_id == doc_id; })) {
    BM_TRY(auto written, flush(conn));
    flushed_ = std::move(written);
  }
  std::map<std::pair<int64_t, int64_t>, int64_t> old_ids;
  std::map<int64_t, ChunkCells> old_rows;
  std::set<int64_t> gone;  // old rows no new chunk keeps
  {
    BM_TRY(auto st, conn.cached("SELECT seg_lo, seg_hi, id, t_start_ms, t_end_ms, page_lo, page_hi, bbox_json, "
                                "text, header FROM chunks WHERE doc_id = ?1"));
    st.bind(1, doc_id);
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      int64_t id = st.col_i64(2);
      old_ids[{st.col_i64(0), st.col_i64(1)}] = id;
      gone.insert(id);
      ChunkCells& cells = old_rows[id];
      for (size_t i = 0; i < cells.size(); ++i) cells[i] = read_cell(st, static_cast<int>(i) + 3);
    }
  }
  std::optional<CivilDate> reference;
  if (known.captured_at) reference = local_calendar_date_in_range(*known.captured_at);
  int64_t identifiers_through = 0;
  if (known.identifiers_through) {
    identifiers_through = *known.identifiers_through;
  } else {
    BM_TRY(identifiers_through, identifiers_indexed_through(conn));
  }

  std::vector<std::optional<int64_t>> kept(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto it = old_ids.find({chunks[i].seg_lo, chunks[i].seg_hi});
    if (it == old_ids.end()) continue;
    kept[i] = it->second;
    gone.erase(it->second);
    // Two new chunks with one span cannot both keep the id.
    old_ids.erase(it);
  }
  {
    // Every old chunk's vectors go, kept chunks' too: the embed job
    // recomputes them. Page dates are replaced below.
    std::vector<int64_t> old_chunk_ids;
    for (const auto& [id, cells] : old_rows) old_chunk_ids.push_back(id);
    BM_TRY_STATUS(delete_chunk_vectors(conn, old_chunk_ids));
  }
  // Rows whose span is gone go before any new row is written, so a new row can
  // never take an id a kept chunk holds.
  {
    BM_TRY(auto remove, conn.cached("DELETE FROM chunks WHERE id = ?1"));
    for (int64_t id : gone) {
      remove.bind(1, id);
      BM_TRY_STATUS(remove.run());
      remove.reset();
    }
  }
  for (size_t i = 0; i < chunks.size(); ++i)
    if (kept[i])
      BM_TRY_STATUS(
          rewrite_kept_chunk(conn, chunks[i], *kept[i], old_rows.at(*kept[i]), reference, identifiers_through));

  BM_TRY(size_t page_date_rows_written, write_page_dates(conn, doc_id, known.lines, reference));
  (void)page_date_rows_written;
  BM_TRY_STATUS(record_indexed_revision(conn, doc_id, known.revision));
  staged_.push_back({std::string(doc_id), std::move(chunks), std::move(kept), reference});
  return {};
}

Result<std::vector<std::vector<int64_t>>> IndexBatch::flush(Connection& conn) {
  std::vector<Staged> staged = std::exchange(staged_, {});
  std::vector<std::vector<int64_t>> out = std::exchange(flushed_, {});
  std::vector<FreshChunk> fresh;
  for (const Staged& s : staged)
    for (size_t i = 0; i < s.chunks.size(); ++i)
      if (!s.ids[i]) fresh.push_back({s.doc_id, &s.chunks[i], &s.reference});
  // Read now, not when the documents were added: no add moves it.
  BM_TRY(const int64_t identifiers_through, identifiers_indexed_through(conn));
  BM_TRY(auto fresh_ids, insert_chunks(conn, fresh, identifiers_through));
  size_t k = 0;
  for (Staged& s : staged) {
    std::vector<int64_t>& ids = out.emplace_back();
    ids.reserve(s.ids.size());
    for (auto& id : s.ids) {
      if (!id) id = fresh_ids.at(k++);
      ids.push_back(*id);
    }
  }
  return out;
}

Status index_counts(Connection& conn) {
  BM_TRY(int64_t docs, store::count_documents_where(conn, store::LibraryFilter{}));
  BM_TRY(auto segments, conn.query_i64("SELECT count(*) FROM segments"));
  BM_TRY(auto chunks, conn.query_i64("SELECT count(*) FROM chunks"));
  BM_TRY_STATUS(store::meta_set_i64(conn, "doc_count", docs));
  BM_TRY_STATUS(store::meta_set_i64(conn, "segment_count", segments.value_or(0)));
  return store::meta_set_i64(conn, "chunk_count", chunks.value_or(0));
}

Status restore_table_merging(Connection& conn) {
  for (std::string_view table : {"chunks_fts", "chunks_tri"}) {
    BM_TRY(auto off, conn.query_i64(fmt::format(
                         "SELECT count(*) FROM {}_config WHERE k = 'automerge' AND CAST(v AS INTEGER) = 0", table)));
    if (off.value_or(0) == 0) continue;
    BM_TRY_STATUS(conn.exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('automerge', 4)", table)));
  }
  return {};
}

Status index_chunk_count(Connection& conn) {
  BM_TRY(auto chunks, conn.query_i64("SELECT count(*) FROM chunks"));
  return store::meta_set_i64(conn, "chunk_count", chunks.value_or(0));
}

}  // namespace bm::search
