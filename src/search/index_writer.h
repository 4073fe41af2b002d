// The one writer of a document's index rows: its chunks (and through the
// archive's triggers their full-text and trigram rows), the identifiers of
// each chunk and the dates of each page; the transcript revision each
// document was indexed at and the cached counters in meta.
// Nothing here opens a transaction: every statement runs in the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/chunk.h"
#include "search/dates.h"
#include "store/archive_db.h"

namespace bm::search {

// The meta key that holds, after the document id, the transcript revision
// ("transcript_revisions") its index rows were made from. A re-transcription
// into as many lines leaves the chunk spans as they were; the revision is how
// the index sweep tells such a note is out of step.
inline constexpr std::string_view kIndexedRevisionKey = "indexed_revision:";

// That key for one document.
std::string indexed_revision_key(std::string_view doc_id);

// The revision a document without that key was indexed at, when it has a
// transcript revision at all: its first. Only later revisions are stored.
inline constexpr int64_t kUnrecordedIndexedRevision = 1;

// The meta key holding the chunk id up to which every chunk's identifier rows
// are in chunk_identifiers (the identifier mark). A newer chunk's rows are
// made from its text, header and capture time when needed: a search makes
// them into kUnindexedIdentifiersTable, and index_document writes them to
// chunk_identifiers, moving the mark, once the chunks above it span
// kUnindexedChunkIds ids. With a commit per note, writing a note's rows in
// its own commit cost a page of their own and most of a look-up index's
// pages; written together, a few hundred notes share them. An archive
// without the key keeps every chunk's rows in chunk_identifiers.
inline constexpr std::string_view kIdentifiersIndexedThroughKey = "identifiers_indexed_through";
inline constexpr uint64_t kUnindexedChunkIds = 256;

// Up to which chunk id every chunk's identifier rows are in
// chunk_identifiers, from the key's stored value: an archive without the key
// (or with one that does not read) has them all there.
int64_t identifiers_indexed_through_of(const std::optional<std::string>& stored);

// The connection's own table (in its temporary schema) of the rows of the
// chunks above the mark, with chunk_identifiers' columns; searches read it
// beside chunk_identifiers.
inline constexpr std::string_view kUnindexedIdentifiersTable = "temp.unindexed_identifiers";

// Brings kUnindexedIdentifiersTable up to the chunks above the mark: made
// again only when they, or what their rows are made from, changed since the
// last call on this connection.
Status refresh_unindexed_identifiers(store::Connection& conn);

// Replaces everything the index holds for the document with the rows of the
// given chunks (possibly none). A chunk whose span (seg_lo, seg_hi) matches an
// old chunk keeps that chunk's id. Answers the ids in chunk order. The
// document's vectors are removed; the embed job recomputes them. Records the
// document's transcript revision, when it has one, as the indexed revision
// (by no key at all when that is the first).
Result<std::vector<int64_t>> index_document(store::Connection& conn, std::string_view doc_id,
                                            const std::vector<Chunk>& chunks);

// A document's transcript revision ("transcript_revisions"; none without a
// row) and the value stored under its indexed-revision key (none without one).
struct IndexedRevision {
  std::optional<int64_t> transcript;
  std::optional<std::string> stored;
};

// What index_document reads of the document besides its chunks: its capture
// time (the reference date of dates written without a year; none when the
// row is missing), its lines in ord order (the page dates read ord, page
// number and text) and, when the caller read them in the same transaction
// before any write, its revisions and the identifier mark (read here
// otherwise).
struct IndexedDocument {
  std::optional<int64_t> captured_at;
  std::vector<ChunkSegment> lines;
  std::optional<IndexedRevision> revision;
  std::optional<int64_t> identifiers_through;
};

// index_document with those already read by the caller, as chunking reads
// them anyway: the note's rows are then read once.
Result<std::vector<int64_t>> index_document(store::Connection& conn, std::string_view doc_id,
                                            const std::vector<Chunk>& chunks, const IndexedDocument& known);

// The index rows of several documents, written in the caller's transaction
// with the new chunks of all of them inserted by as few statements as will
// take them. The full-text tables write out what they hold pending at every
// statement that may have to be undone and at every savepoint, so chunks
// inserted note by note left a segment per note in each table, each its own
// pages in the log and in every later merge: written together, a group of
// notes makes one. index_document is one document through a batch.
class IndexBatch {
 public:
  // Writes everything of the document's index but its new chunk rows (old
  // rows, vectors, kept chunks, page dates, the indexed revision); those wait
  // for flush. A document added twice has its first rows flushed before the
  // second reads what it holds.
  Status add(store::Connection& conn, std::string_view doc_id, std::vector<Chunk> chunks,
             const IndexedDocument& known);

  // Inserts the waiting chunks and answers each added document's chunk ids,
  // in chunk order, in the order the documents were added; the batch is then
  // empty. On a failure the caller rolls back what was added: the batch is
  // emptied all the same.
  Result<std::vector<std::vector<int64_t>>> flush(store::Connection& conn);

  bool empty() const { return staged_.empty() && flushed_.empty(); }

 private:
  struct Staged {
    std::string doc_id;
    std::vector<Chunk> chunks;
    std::vector<std::optional<int64_t>> ids;  // kept ids now, new ones at flush
    std::optional<CivilDate> reference;
  };
  std::vector<Staged> staged_;
  std::vector<std::vector<int64_t>> flushed_;  // ids of the documents flushed early by add
};

// Removes the document's page dates, vectors and chunks (with their
// identifiers by cascade and full-text rows by trigger) and its indexed
// revision.
Status delete_document_index(store::Connection& conn, std::string_view doc_id);

// Recounts documents, segments and chunks into meta ("doc_count",
// "segment_count", "chunk_count").
Status index_counts(store::Connection& conn);

// The full-text and trigram tables merge their segments as part of the
// writes that add to them. Where that merging was switched off ("automerge"
// 0 in a table's config, as one build of this program left it), segments
// pile up until every write fails with "database or disk is full": this
// switches it back on (the tables' default, 4), and writes nothing when it
// is on.
Status restore_table_merging(store::Connection& conn);

// Recounts only the chunks into meta ("chunk_count"), for a caller that
// knows no document, source or line changed since the last index_counts.
Status index_chunk_count(store::Connection& conn);

}  // namespace bm::search
