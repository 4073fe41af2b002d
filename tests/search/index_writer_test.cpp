// The index writer on a real archive: chunk ids kept across rebuilds, full-text
// and trigram rows, identifiers, page dates, vectors removed, counts in meta.
#include "search/index_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "core/clock.h"
#include "search/dates.h"
#include "store/settings_kv.h"
#include "tests/store/store_test_util.h"

namespace bm::search {
namespace {

using store::Connection;
using store::testing::count_rows;
using store::testing::exec_or_throw;
using store::testing::kIdentifierRows;

class IndexWriterTest : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    exec_or_throw(*lock, "INSERT INTO sources (id, kind, created_at) VALUES ('src', 'recorder', 0)");
    add_document(*lock, "doc", noon_local(2026, 1, 20));
  }

  static int64_t noon_local(int y, unsigned m, unsigned d) {
    return (days_from_civil(y, m, d) * 86400 + 12 * 3600 - local_utc_offset().total_seconds()) * 1000;
  }

  void add_document(Connection& conn, const std::string& id, int64_t captured_at) {
    auto st = conn.prepare(
        "INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at) "
        "VALUES (?1, 'src', 'Note', 'text', ?2, 0, 0)");
    ASSERT_TRUE(st);
    st->bind_all(id, captured_at);
    ASSERT_TRUE(st->run());
  }

  void add_segment(Connection& conn, const std::string& doc, int64_t ord, std::optional<int64_t> page,
                   const std::string& text) {
    auto st = conn.prepare("INSERT INTO segments (doc_id, ord, page_no, text) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(st);
    st->bind_all(doc, ord, page, text);
    ASSERT_TRUE(st->run());
  }

  static Chunk chunk(int64_t lo, int64_t hi, std::string text, std::string header = "Note") {
    Chunk c;
    c.doc_id = "doc";
    c.seg_lo = lo;
    c.seg_hi = hi;
    c.text = std::move(text);
    c.header = std::move(header);
    return c;
  }

  std::vector<int64_t> index(Connection& conn, const std::vector<Chunk>& chunks) {
    auto ids = index_document(conn, "doc", chunks);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids.value_or(std::vector<int64_t>{});
  }

  // Makes the rows of the chunks above the identifier mark, as a search does,
  // so kIdentifierRows reads every chunk's rows.
  static void refresh(Connection& conn) {
    auto made = refresh_unindexed_identifiers(conn);
    ASSERT_TRUE(made) << made.error().message();
  }

  // Without the mark every chunk's rows are written with it.
  static void without_mark(Connection& conn) {
    exec_or_throw(conn, fmt::format("DELETE FROM meta WHERE k = '{}'", kIdentifiersIndexedThroughKey));
  }

  static int64_t mark(Connection& conn) {
    return count_rows(conn, fmt::format("SELECT v FROM meta WHERE k = '{}'", kIdentifiersIndexedThroughKey));
  }

  static std::vector<int64_t> match(Connection& conn, const std::string& table, const std::string& query) {
    std::vector<int64_t> out;
    auto st = conn.prepare("SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(st);
    st->bind(1, query);
    while (*st->step()) out.push_back(st->col_i64(0));
    return out;
  }
};

TEST_F(IndexWriterTest, ChunkIdsAreKeptWhileTheirSpanIsUnchanged) {
  auto lock = db_->lock();
  auto first = index(*lock, {chunk(0, 2, "alpha bravo"), chunk(3, 5, "charlie"), chunk(6, 8, "delta")});
  ASSERT_EQ(first.size(), 3u);
  auto span_of = [&](int64_t id) {
    auto st = lock->prepare("SELECT seg_lo || '-' || seg_hi || ' ' || text FROM chunks WHERE id = ?1");
    st->bind(1, id);
    return *st->step() ? st->col_text(0) : std::string("missing");
  };

  // Only a later line changed: the last chunk's span grows, the others keep ids.
  auto second = index(*lock, {chunk(0, 2, "alpha bravo"), chunk(3, 5, "charlie"), chunk(6, 9, "delta echo")});
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(span_of(second[2]), "6-9 delta echo");

  // A correction inside an unchanged span keeps the id. Lines inserted at the
  // front: the new chunks are numbered after the kept ones, which keep theirs.
  auto third = index(*lock, {chunk(0, 0, "golf"), chunk(1, 2, "alpha foxtrot"), chunk(3, 5, "charlie x"),
                             chunk(6, 9, "delta echo")});
  ASSERT_EQ(third.size(), 4u);
  EXPECT_EQ(third[2], first[1]);
  EXPECT_EQ(third[3], second[2]);
  EXPECT_GT(third[0], std::max(third[2], third[3]));
  EXPECT_GT(third[1], third[0]);
  EXPECT_EQ(span_of(third[2]), "3-5 charlie x");
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks WHERE doc_id = 'doc'"), 4);

  // Full-text and trigram rows follow the text: the new words are found, the old not.
  EXPECT_EQ(match(*lock, "chunks_fts", "foxtrot"), std::vector<int64_t>{third[1]});
  EXPECT_TRUE(match(*lock, "chunks_fts", "bravo").empty());
  EXPECT_EQ(match(*lock, "chunks_tri", "oxtro"), std::vector<int64_t>{third[1]});
  EXPECT_TRUE(match(*lock, "chunks_tri", "ravo").empty());
  EXPECT_EQ(match(*lock, "chunks_fts", "note").size(), 4u);  // the header is indexed too
}

// A batch of several documents writes what indexing them one at a time
// writes: kept ids stay, new chunks of all documents are numbered after
// every kept one in the order added, and a document added twice ends as its
// second chunk list says, with its first list's new chunks kept where the
// spans match.
TEST_F(IndexWriterTest, ABatchOfDocumentsWritesWhatOneAtATimeWrites) {
  auto lock = db_->lock();
  add_document(*lock, "other", noon_local(2026, 1, 21));
  add_document(*lock, "third", noon_local(2026, 1, 22));
  auto first = index(*lock, {chunk(0, 0, "alpha 10.0.0.1"), chunk(1, 1, "bravo")});
  ASSERT_EQ(first.size(), 2u);
  auto of = [](std::string doc, Chunk c) {
    c.doc_id = doc;
    return c;
  };
  IndexBatch batch;
  const IndexedDocument known{};
  ASSERT_TRUE(batch.add(*lock, "doc", {chunk(0, 0, "alpha 10.0.0.2"), chunk(1, 2, "charlie")}, known));
  ASSERT_TRUE(batch.add(*lock, "other", {of("other", chunk(0, 0, "delta")), of("other", chunk(1, 1, "echo"))}, known));
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks WHERE doc_id = 'other'"), 0);  // waits for the flush
  ASSERT_TRUE(batch.add(*lock, "doc", {chunk(0, 0, "alpha 10.0.0.2"), chunk(1, 2, "charlie x"), chunk(3, 3, "fox")},
                        known));
  ASSERT_TRUE(batch.add(*lock, "third", {of("third", chunk(0, 0, "golf"))}, known));
  auto ids = batch.flush(*lock);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 4u);
  const auto& doc_first = (*ids)[0];
  const auto& other = (*ids)[1];
  const auto& doc_second = (*ids)[2];
  const auto& third = (*ids)[3];
  ASSERT_EQ(doc_first.size(), 2u);
  ASSERT_EQ(other.size(), 2u);
  ASSERT_EQ(doc_second.size(), 3u);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(doc_first[0], first[0]);
  EXPECT_GT(doc_first[1], doc_first[0]);
  EXPECT_EQ(other[0], doc_first[1] + 1);
  EXPECT_EQ(other[1], other[0] + 1);
  EXPECT_EQ(doc_second[0], first[0]);
  EXPECT_EQ(doc_second[1], doc_first[1]);
  EXPECT_GT(doc_second[2], other[1]);
  EXPECT_EQ(third[0], doc_second[2] + 1);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks"), 6);
  EXPECT_EQ(match(*lock, "chunks_fts", "charlie"), std::vector<int64_t>{doc_first[1]});
  EXPECT_EQ(match(*lock, "chunks_fts", "x"), std::vector<int64_t>{doc_first[1]});
  EXPECT_EQ(match(*lock, "chunks_fts", "delta OR echo OR golf OR fox"),
            (std::vector<int64_t>{other[0], other[1], doc_second[2], third[0]}));
  EXPECT_TRUE(match(*lock, "chunks_fts", "bravo").empty());
  EXPECT_EQ(match(*lock, "chunks_tri", "lph"), std::vector<int64_t>{first[0]});
  refresh(*lock);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM " + std::string(kIdentifierRows) + " WHERE norm = '10.0.0.2'"),
            1);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM " + std::string(kIdentifierRows) + " WHERE norm = '10.0.0.1'"),
            0);
}

// Re-indexing rewrites only what changed: an unchanged kept row is not
// rewritten and its identifiers stay, but identifiers read against the
// capture date follow a new date even when the text is the same.
TEST_F(IndexWriterTest, ReindexRewritesOnlyWhatChanged) {
  auto lock = db_->lock();
  exec_or_throw(*lock, "CREATE TEMP TABLE rewritten (id INTEGER); CREATE TEMP TRIGGER note_rewrite AFTER "
                       "UPDATE ON chunks BEGIN INSERT INTO rewritten VALUES (new.id); END;"
                       "CREATE TEMP TABLE identifier_writes (chunk_id INTEGER); CREATE TEMP TRIGGER "
                       "identifier_write AFTER INSERT ON chunk_identifiers BEGIN INSERT INTO identifier_writes "
                       "VALUES (new.chunk_id); END;");
  // Every chunk's rows are written with it, so that their writes show.
  without_mark(*lock);
  const std::vector<Chunk> chunks = {chunk(0, 0, "due 1/28 at 192.0.2.17"), chunk(1, 1, "plain words")};
  auto ids = index(*lock, chunks);
  ASSERT_EQ(ids.size(), 2u);
  auto identifiers = [&] {
    refresh(*lock);
    std::vector<std::string> out;
    auto st = lock->prepare("SELECT chunk_id || ' ' || ord || ' ' || kind || ' ' || ifnull(epoch_day, '-') "
                            "FROM " + std::string(kIdentifierRows) + " ORDER BY chunk_id, ord");
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
  };
  auto taken = [&](const char* table) {
    auto out = count_rows(*lock, fmt::format("SELECT count(*) FROM {}", table));
    exec_or_throw(*lock, fmt::format("DELETE FROM {}", table));
    return out;
  };
  auto rewritten = [&] { return taken("rewritten"); };
  auto identifier_writes = [&] { return taken("identifier_writes"); };
  const auto before = identifiers();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(identifier_writes(), 2);

  EXPECT_EQ(index(*lock, chunks), ids);
  EXPECT_EQ(rewritten(), 0);
  EXPECT_EQ(identifier_writes(), 0);
  EXPECT_EQ(identifiers(), before);

  // A year later: the same words name another day.
  exec_or_throw(*lock, fmt::format("UPDATE documents SET captured_at = {} WHERE id = 'doc'", noon_local(2027, 1, 20)));
  EXPECT_EQ(index(*lock, chunks), ids);
  EXPECT_EQ(rewritten(), 0);
  EXPECT_EQ(count_rows(*lock, fmt::format("SELECT count(*) FROM {} WHERE kind = 'date' AND epoch_day = {}",
                                          kIdentifierRows, days_from_civil(2027, 1, 28))),
            1);
  const auto dated = identifiers();
  ASSERT_EQ(dated.size(), 2u);
  EXPECT_NE(dated, before);
  EXPECT_EQ(identifier_writes(), 2);

  // One chunk's text changes: that row alone is rewritten; the other's
  // identifiers keep their rows.
  EXPECT_EQ(index(*lock, {chunks[0], chunk(1, 1, "plain speech")}), ids);
  EXPECT_EQ(rewritten(), 1);
  EXPECT_EQ(identifier_writes(), 0);
  EXPECT_EQ(identifiers(), dated);
  EXPECT_EQ(match(*lock, "chunks_fts", "speech"), std::vector<int64_t>{ids[1]});
  EXPECT_TRUE(match(*lock, "chunks_fts", "words").empty());
  EXPECT_EQ(match(*lock, "chunks_fts", "plain"), std::vector<int64_t>{ids[1]});
}

// New chunks go in by the batch: every row and its full-text entry lands,
// with the ids the answer names; past the largest id SQLite numbers them.
TEST_F(IndexWriterTest, ManyNewChunksAndTheLargestIds) {
  auto lock = db_->lock();
  auto rows_of = [&](const std::string& doc) {
    std::vector<int64_t> out;
    auto st = lock->prepare("SELECT id FROM chunks WHERE doc_id = ?1 ORDER BY seg_lo");
    st->bind(1, doc);
    while (*st->step()) out.push_back(st->col_i64(0));
    return out;
  };
  std::vector<Chunk> many;
  for (int i = 0; i < 450; ++i) many.push_back(chunk(i, i, fmt::format("word{} 192.0.2.{}", i, i % 200 + 1)));
  auto ids = index(*lock, many);
  ASSERT_EQ(ids.size(), 450u);
  EXPECT_EQ(rows_of("doc"), ids);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  for (int i : {0, 199, 200, 449}) EXPECT_EQ(match(*lock, "chunks_fts", fmt::format("word{}", i)), std::vector<int64_t>{ids[static_cast<size_t>(i)]});
  // The new chunks span more than 256 ids: their rows are written, and the
  // mark moves to the last.
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunk_identifiers"), 450);
  EXPECT_EQ(mark(*lock), ids.back());

  add_document(*lock, "top", 0);
  exec_or_throw(*lock, "INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, text) VALUES (9223372036854775806, 'top', 0, 0, 'x')");
  auto after = index_document(*lock, "doc", {chunk(0, 0, "word0 192.0.2.1"), chunk(900, 900, "late"), chunk(901, 901, "later")});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(rows_of("doc"), *after);
  EXPECT_EQ((*after)[0], ids[0]);
  EXPECT_EQ(match(*lock, "chunks_fts", "later"), std::vector<int64_t>{(*after)[2]});
  // The largest id is taken: the mark went to it, and a chunk with an id
  // SQLite picked below it has its rows written at once.
  EXPECT_EQ(mark(*lock), INT64_MAX);
  auto picked = index_document(*lock, "top", {chunk(5, 5, "192.0.2.250")});
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(count_rows(*lock, fmt::format("SELECT count(*) FROM chunk_identifiers WHERE chunk_id = {} AND norm = "
                                          "'192.0.2.250'",
                                          (*picked)[0])),
            1);
}

// A new chunk above the identifier mark writes no identifier row: a search
// makes its rows from its text, header and capture time, as they are now.
// Once the chunks above the mark span 256 ids their rows are written
// together and the mark moves; a new chunk that takes an id at or below the
// mark (freed by a removed chunk) has its rows written at once.
TEST_F(IndexWriterTest, RowsAboveTheMarkAreMadeForSearchesThenWrittenTogether) {
  auto lock = db_->lock();
  auto made = [&] {
    refresh(*lock);
    std::vector<std::string> out;
    auto st = lock->prepare("SELECT chunk_id || ' ' || ord || ' ' || norm FROM temp.unindexed_identifiers "
                            "ORDER BY chunk_id, ord");
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
  };
  auto written = [&] { return count_rows(*lock, "SELECT count(*) FROM chunk_identifiers"); };
  EXPECT_EQ(mark(*lock), 0);
  auto ids = index(*lock, {chunk(0, 0, "192.0.2.17 a.example", ""), chunk(1, 1, "b.example", "")});
  ASSERT_EQ(ids, (std::vector<int64_t>{1, 2}));
  add_document(*lock, "other", 0);
  auto other = index_document(*lock, "other", {chunk(0, 0, "192.0.2.18", "")});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(written(), 0);
  EXPECT_EQ(made(), (std::vector<std::string>{"1 0 192.0.2.17", "1 1 a.example", "2 0 b.example", "3 0 192.0.2.18"}));
  // Made again only when what they are made from changed: here a capture
  // time, which dates without a year are read against.
  exec_or_throw(*lock, "CREATE TEMP TABLE remade (n INTEGER); CREATE TEMP TRIGGER remade_rows AFTER INSERT ON "
                       "unindexed_identifiers BEGIN INSERT INTO remade VALUES (1); END;");
  auto remade = [&] {
    refresh(*lock);
    auto n = count_rows(*lock, "SELECT count(*) FROM remade");
    exec_or_throw(*lock, "DELETE FROM remade");
    return n;
  };
  EXPECT_EQ(remade(), 0);
  ASSERT_TRUE(index_document(*lock, "other", {chunk(0, 0, "192.0.2.18 due 1/28", "")}));
  EXPECT_EQ(remade(), 5);
  exec_or_throw(*lock, fmt::format("UPDATE documents SET captured_at = {} WHERE id = 'other'", noon_local(2027, 1, 2)));
  EXPECT_EQ(remade(), 5);
  EXPECT_EQ(count_rows(*lock, fmt::format("SELECT count(*) FROM temp.unindexed_identifiers WHERE chunk_id = 3 AND "
                                          "epoch_day = {}",
                                          days_from_civil(2027, 1, 28))),
            1);

  // A kept chunk's new text, and a removed chunk, show in the next rows made.
  ASSERT_EQ(index(*lock, {chunk(0, 0, "192.0.2.99", ""), chunk(1, 1, "b.example", "")}), ids);
  ASSERT_TRUE(delete_document_index(*lock, "other"));
  EXPECT_EQ(made(), (std::vector<std::string>{"1 0 192.0.2.99", "2 0 b.example"}));

  // The next chunk takes id 300: the chunks above the mark now span 300 ids.
  add_document(*lock, "late", 0);
  exec_or_throw(*lock, "INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, text, header) VALUES (299, 'late', 9, 9, "
                       "'c.example', '')");
  auto late = index_document(*lock, "late", {chunk(9, 9, "c.example", ""), chunk(10, 10, "d.example", "")});
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_EQ(*late, (std::vector<int64_t>{299, 300}));
  EXPECT_EQ(mark(*lock), 300);
  EXPECT_EQ(written(), 4);
  EXPECT_TRUE(made().empty());

  // Chunk 300 goes, with its rows; the next new chunk takes its id.
  ASSERT_TRUE(index_document(*lock, "late", {chunk(9, 9, "c.example", "")}));
  EXPECT_EQ(written(), 3);
  auto again = index_document(*lock, "other", {chunk(0, 0, "192.0.2.18", "")});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<int64_t>{300});
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunk_identifiers WHERE chunk_id = 300 AND norm = '192.0.2.18'"),
            1);
  EXPECT_TRUE(made().empty());
}

// The rows are the same whether made for a search or written.
TEST_F(IndexWriterTest, IdentifiersOfTextAndHeader) {
  for (bool made : {true, false}) {
    SCOPED_TRACE(made ? "made" : "written");
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "doc", {}));
    if (!made) without_mark(*lock);
    auto ids = index(*lock, {chunk(0, 0, "Server 192.0.2.17 down since 1/28, vlan 20",
                                   "Note \u00B7 1/28 \u00B7 notes.example.com")});
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunk_identifiers"), made ? 0 : 4);
    refresh(*lock);
    auto st = lock->prepare(
        "SELECT kind, text, norm, confidence, family, length(addr_lo), CASE WHEN addr_hi IS NULL THEN NULL ELSE hex(addr_hi) END, epoch_day, month, "
        "day, year_inferred, ambiguous, preferred FROM " + std::string(kIdentifierRows) +
        " WHERE chunk_id = ?1 ORDER BY ord");
    ASSERT_TRUE(st);
    st->bind(1, ids[0]);
    std::vector<std::string> rows;
    while (*st->step()) {
      std::string r;
      for (int i = 0; i < 13; ++i) r += (i ? "|" : "") + (st->col_is_null(i) ? "NULL" : st->col_text(i));
      rows.push_back(r);
    }
    const std::string jan28 = std::to_string(days_from_civil(2026, 1, 28));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "ipv4|192.0.2.17|192.0.2.17|0|v4|16|00000000000000000000FFFFC0000211|NULL|NULL|NULL|0|0|1",
                        "date|1/28|2026-01-28|0|NULL|NULL|NULL|" + jan28 + "|1|28|1|0|1",
                        "vlan|20|20|0|NULL|NULL|NULL|NULL|NULL|NULL|0|0|1",
                        // the header's date equals the text's and is stored once; its host is new
                        "host|notes.example.com|notes.example.com|0|NULL|NULL|NULL|NULL|NULL|NULL|0|0|1",
                    }));
  }
}

TEST_F(IndexWriterTest, UnreadableCaptureTimeMeansNoReferenceDate) {
  auto lock = db_->lock();
  exec_or_throw(*lock, "UPDATE documents SET captured_at = 9223372036854775807 WHERE id = 'doc'");
  index(*lock, {chunk(0, 0, "due 1/28")});
  refresh(*lock);
  EXPECT_EQ(count_rows(*lock, fmt::format("SELECT count(*) FROM {} WHERE norm = '--01-28' AND epoch_day IS NULL AND "
                                          "year_inferred = 0",
                                          kIdentifierRows)),
            1);
}

TEST_F(IndexWriterTest, PageLinesJsonAndNullPages) {
  auto lock = db_->lock();
  Chunk ink = chunk(10, 12, "ink lines");
  ink.page_lo = ink.page_hi = 3;
  ink.page_lines = {{3, 10, 12, {{0.1f, 0.25f, 0.5f, 0.03f}, {std::nanf(""), 0.5f, 1.0f, 0.0f}}}};
  index(*lock, {chunk(0, 9, "audio words"), ink});
  auto row = [&](int64_t lo) {
    auto st = lock->prepare("SELECT bbox_json, page_lo IS NULL, page_hi FROM chunks WHERE seg_lo = ?1");
    st->bind(1, lo);
    EXPECT_TRUE(*st->step());
    return st->col_text(0) + "|" + st->col_text(1) + "|" + st->col_text(2);
  };
  EXPECT_EQ(row(0), "[]|1|");
  EXPECT_EQ(row(10),
            "[{\"pageNo\":3,\"segLo\":10,\"segHi\":12,\"boxes\":[{\"x\":0.1,\"y\":0.25,\"w\":0.5,\"h\":0.03},"
            "{\"x\":null,\"y\":0.5,\"w\":1.0,\"h\":0.0}]}]|0|3");
}

TEST_F(IndexWriterTest, VectorsGoAndAnEmptyListClearsTheIndex) {
  auto lock = db_->lock();
  auto ids = index(*lock, {chunk(0, 0, "host a.example.com"), chunk(1, 1, "more")});
  std::string blob = "zeroblob(" + std::to_string(384 * 4) + ")";
  for (int64_t id : ids) {
    exec_or_throw(*lock, "INSERT INTO chunk_vec_blob (chunk_id, embedding) VALUES (" + std::to_string(id) + ", " + blob + ")");
    exec_or_throw(*lock, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (" + std::to_string(id) + ", " + blob + ")");
  }
  // A vector that is not this document's stays.
  exec_or_throw(*lock, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (999999, " + blob + ")");
  add_segment(*lock, "doc", 0, 1, "2026-02-03 planning");
  auto kept = index(*lock, {chunk(0, 0, "host a.example.com"), chunk(1, 1, "more")});
  EXPECT_EQ(kept, ids);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunk_vec_blob"), 0);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM vec_chunks"), 1);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM vec_chunks WHERE chunk_id = 999999"), 1);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM page_dates WHERE doc_id = 'doc' AND norm = '2026-02-03'"), 1);

  // An empty list: no chunks, identifiers or full-text rows; page dates rewritten.
  exec_or_throw(*lock, "UPDATE segments SET text = '2026-02-04 planning' WHERE doc_id = 'doc'");
  EXPECT_TRUE(index(*lock, {}).empty());
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks"), 0);
  refresh(*lock);
  EXPECT_EQ(count_rows(*lock, fmt::format("SELECT count(*) FROM {}", kIdentifierRows)), 0);
  EXPECT_TRUE(match(*lock, "chunks_fts", "more").empty());
  EXPECT_TRUE(match(*lock, "chunks_tri", "example").empty());
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM page_dates WHERE norm = '2026-02-04'"), 1);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM page_dates"), 1);
}

// The indexed revision follows the transcript's, and a re-index that finds
// it already stored leaves its row unwritten. The first revision is kept as
// no row at all.
TEST_F(IndexWriterTest, IndexedRevisionIsWrittenOnlyWhenItChanges) {
  auto lock = db_->lock();
  exec_or_throw(*lock, "CREATE TEMP TABLE meta_writes (k TEXT);"
                       "CREATE TEMP TRIGGER meta_ins AFTER INSERT ON meta BEGIN INSERT INTO meta_writes VALUES (new.k); END;"
                       "CREATE TEMP TRIGGER meta_upd AFTER UPDATE ON meta BEGIN INSERT INTO meta_writes VALUES (new.k); END;"
                       "CREATE TEMP TRIGGER meta_del AFTER DELETE ON meta BEGIN INSERT INTO meta_writes VALUES (old.k); END;");
  const std::string key = std::string(kIndexedRevisionKey) + "doc";
  auto writes = [&] {
    auto out = count_rows(*lock, "SELECT count(*) FROM meta_writes");
    exec_or_throw(*lock, "DELETE FROM meta_writes");
    return out;
  };
  auto stored = [&] { return *store::meta_get(*lock, key); };
  const std::vector<Chunk> chunks = {chunk(0, 0, "at 192.0.2.17")};

  index(*lock, chunks);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(writes(), 0);

  exec_or_throw(*lock, "INSERT INTO transcript_revisions (doc_id, revision, fingerprint, updated_at) "
                       "VALUES ('doc', 4, 'f', 0)");
  index(*lock, chunks);
  EXPECT_EQ(stored(), "4");
  EXPECT_EQ(writes(), 1);
  index(*lock, chunks);
  EXPECT_EQ(writes(), 0);
  exec_or_throw(*lock, "UPDATE transcript_revisions SET revision = 5");
  index(*lock, chunks);
  EXPECT_EQ(stored(), "5");

  // Without a revision row, and when the index goes, the key goes too.
  exec_or_throw(*lock, "DELETE FROM transcript_revisions");
  index(*lock, chunks);
  EXPECT_EQ(stored(), std::nullopt);
  exec_or_throw(*lock, "INSERT INTO transcript_revisions (doc_id, revision, fingerprint, updated_at) "
                       "VALUES ('doc', 1, 'f', 0)");
  writes();
  index(*lock, chunks);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(writes(), 0);
  exec_or_throw(*lock, "UPDATE transcript_revisions SET revision = 6");
  index(*lock, chunks);
  EXPECT_EQ(stored(), "6");
  // A note whose transcript history started over is at its first revision.
  exec_or_throw(*lock, "UPDATE transcript_revisions SET revision = 1");
  index(*lock, chunks);
  EXPECT_EQ(stored(), std::nullopt);
  exec_or_throw(*lock, "UPDATE transcript_revisions SET revision = 6");
  index(*lock, chunks);
  ASSERT_TRUE(delete_document_index(*lock, "doc"));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks"), 0);
}

TEST_F(IndexWriterTest, RunsInsideTheCallersTransaction) {
  auto lock = db_->lock();
  auto before = index(*lock, {chunk(0, 4, "original words")});
  {
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    index(*lock, {chunk(0, 2, "replacement"), chunk(3, 4, "text")});
    // dropped without commit: rolled back
  }
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(match(*lock, "chunks_fts", "original"), before);
}

TEST_F(IndexWriterTest, DatabaseFailuresAreReturned) {
  auto lock = db_->lock();
  Chunk orphan = chunk(0, 0, "text");
  orphan.doc_id = "no-such-document";
  auto ids = index_document(*lock, "no-such-document", {orphan});
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().is(ErrorKind::Db)) << ids.error().debug_string();
}

TEST_F(IndexWriterTest, CountsGoToMeta) {
  auto lock = db_->lock();
  auto meta = [&](const char* key) { return *store::meta_get(*lock, key); };
  exec_or_throw(*lock, "DELETE FROM documents");
  ASSERT_TRUE(index_counts(*lock));
  EXPECT_EQ(meta("doc_count"), "0");
  EXPECT_EQ(meta("segment_count"), "0");
  EXPECT_EQ(meta("chunk_count"), "0");

  add_document(*lock, "doc", 0);
  add_document(*lock, "trashed", 0);
  exec_or_throw(*lock, "UPDATE documents SET deleted_at = 1 WHERE id = 'trashed'");
  add_segment(*lock, "doc", 0, std::nullopt, "one");
  add_segment(*lock, "doc", 1, std::nullopt, "two");
  index(*lock, {chunk(0, 1, "one two")});
  ASSERT_TRUE(index_counts(*lock));
  EXPECT_EQ(meta("doc_count"), "1");
  EXPECT_EQ(meta("segment_count"), "2");
  EXPECT_EQ(meta("chunk_count"), "1");
}

}  // namespace
}  // namespace bm::search
