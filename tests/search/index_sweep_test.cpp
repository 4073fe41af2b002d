// The index sweep on a real archive: out-of-step documents are re-indexed
// eight at a time, blank lines never make a document come back, and nothing
// is indexed without an installed chunker.
#include "search/index_sweep.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

#include <fmt/format.h>

#include "search/hybrid_search.h"
#include "search/index_writer.h"
#include "search/reindex.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/segments.h"
#include "store/settings_kv.h"
#include "tests/store/store_test_util.h"

namespace bm::search {
namespace {

using store::testing::count_rows;
using store::testing::exec_or_throw;
using store::testing::kIdentifierRows;

class IndexSweepTest : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    exec_or_throw(*lock, "INSERT INTO sources (id, kind, created_at) VALUES ('src', 'local-folder', 0)");
    slot_.install(standard_chunker());
  }

  void add_document(const std::string& id, const std::vector<std::string>& lines) {
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at) "
        "VALUES (?1, 'src', ?1, 'text', 0, 0, 0)");
    ASSERT_TRUE(st);
    st->bind(1, id);
    ASSERT_TRUE(st->run());
    set_lines(*lock, id, lines);
  }

  static void set_lines(store::Connection& conn, const std::string& id, const std::vector<std::string>& lines) {
    std::vector<store::NewSegment> segments;
    for (const auto& l : lines) segments.push_back(store::NewSegment{.text = l});
    auto written = store::segments::replace_all(conn, id, segments);
    ASSERT_TRUE(written) << written.error().message();
  }

  bool sweep(IndexSweepMemo* memo = nullptr) {
    auto r = run_index_sweep(*db_, slot_, memo);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }

  int64_t chunks_of(const std::string& id) {
    auto lock = db_->lock();
    return count_rows(*lock, "SELECT count(*) FROM chunks WHERE doc_id = '" + id + "'");
  }

  ChunkerSlot slot_;
};

TEST_F(IndexSweepTest, ChangedDocumentsInFullSweepsThenTheRest) {
  const int n = 2 * kIndexSweepSize + 4;
  for (int i = 0; i < n; ++i) add_document("doc" + std::to_string(i), {"line one", "line two"});
  EXPECT_TRUE(sweep());
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(DISTINCT doc_id) FROM chunks"), kIndexSweepSize);
  EXPECT_TRUE(sweep());
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  auto lock = db_->lock();
  EXPECT_EQ(count_rows(*lock, "SELECT count(DISTINCT doc_id) FROM chunks"), n);
  EXPECT_EQ(*store::meta_get(*lock, "chunk_count"), std::to_string(n));
  EXPECT_EQ(*store::meta_get(*lock, "segment_count"), std::to_string(2 * n));
}

TEST_F(IndexSweepTest, ALineAddedLaterIsPickedUp) {
  add_document("doc", {"first"});
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  {
    auto lock = db_->lock();
    set_lines(*lock, "doc", {"first", "second"});
  }
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'second'"), 1);
}

TEST_F(IndexSweepTest, BlankLinesDoNotMakeTheSweepSpin) {
  add_document("blank", {"", "   ", "\t\u00A0\u3000"});
  add_document("trailing", {"words", "more words", " ", ""});
  EXPECT_TRUE(sweep());  // indexes "trailing"; "blank" was never picked
  EXPECT_FALSE(sweep());
  EXPECT_EQ(chunks_of("blank"), 0);
  EXPECT_EQ(chunks_of("trailing"), 1);

  // Lines that become blank clear the chunks once; fewer lines are picked up.
  {
    auto lock = db_->lock();
    set_lines(*lock, "trailing", {" ", " ", " ", " "});
  }
  EXPECT_TRUE(sweep());
  EXPECT_EQ(chunks_of("trailing"), 0);
  EXPECT_FALSE(sweep());

  add_document("shrinks", {"a", "b", "c"});
  EXPECT_TRUE(sweep());
  {
    auto lock = db_->lock();
    set_lines(*lock, "shrinks", {"a"});
  }
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
}

TEST_F(IndexSweepTest, TrashAndAnEmptySlotAreLeftAlone) {
  add_document("trashed", {"gone"});
  exec_or_throw(*db_->lock(), "UPDATE documents SET deleted_at = 1 WHERE id = 'trashed'");
  EXPECT_FALSE(sweep());
  EXPECT_EQ(chunks_of("trashed"), 0);

  add_document("waiting", {"text"});
  ChunkerSlot empty;
  auto r = run_index_sweep(*db_, empty);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto lock = db_->lock();
  auto none = reindex_document(*lock, empty, "waiting");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks"), 0);
  auto one = reindex_document(*lock, slot_, "waiting");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  auto missing = reindex_document(*lock, slot_, "no-such-document");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

// Lines re-written into as many lines end at the same ord, so the chunk
// spans cannot tell the note changed; its transcript revision can. Search then
// finds only the new text. An edit of one line in place keeps the revision and
// is left to the editor's own re-index; an all-blank note is taken once only.
TEST_F(IndexSweepTest, LinesRewrittenIntoAsManyLinesAreReindexed) {
  add_document("doc", {"the harbour master", "spoke of herons"});
  add_document("other", {"untouched neighbour"});
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  auto found = [&](std::string_view query) {
    auto outcome = hybrid_search(*db_, query, {}, {}, nullptr, 0.0, false);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? outcome->hits.size() : size_t{0};
  };
  auto indexed_revision = [&](const std::string& id) {
    auto v = store::meta_get(*db_->lock(), std::string(kIndexedRevisionKey) + id);
    EXPECT_TRUE(v);
    return v.value_or(std::nullopt);
  };
  // Indexed at its first revision: no key is kept for it.
  EXPECT_EQ(indexed_revision("doc"), std::nullopt);
  EXPECT_EQ(found("herons"), 1u);

  {
    auto lock = db_->lock();
    set_lines(*lock, "doc", {"the lighthouse keeper", "counted gannets"});
  }
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  EXPECT_EQ(indexed_revision("doc"), "2");
  EXPECT_EQ(found("herons"), 0u);
  EXPECT_EQ(found("harbour"), 0u);
  EXPECT_EQ(found("gannets"), 1u);
  EXPECT_EQ(found("lighthouse keeper"), 1u);
  EXPECT_EQ(found("neighbour"), 1u);

  exec("UPDATE segments SET text = 'counted puffins' WHERE doc_id = 'doc' AND ord = 1");
  EXPECT_FALSE(sweep());
  EXPECT_EQ(found("gannets"), 1u);

  // Re-written into blank lines: the chunks go once, and the note is never
  // picked again.
  {
    auto lock = db_->lock();
    set_lines(*lock, "doc", {" ", "\u3000"});
  }
  EXPECT_TRUE(sweep());
  EXPECT_EQ(chunks_of("doc"), 0);
  EXPECT_EQ(indexed_revision("doc"), "3");
  EXPECT_FALSE(sweep());
  {
    auto lock = db_->lock();
    set_lines(*lock, "doc", {"", ""});
  }
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  EXPECT_EQ(found("gannets"), 0u);

  // Removing a note's index removes its recorded revision with it. A note
  // without a key was indexed at its first revision: one re-transcribed into
  // as many lines since is out of step.
  {
    auto lock = db_->lock();
    ASSERT_TRUE(delete_document_index(*lock, "doc"));
  }
  EXPECT_EQ(indexed_revision("doc"), std::nullopt);
  EXPECT_TRUE(sweep());
  EXPECT_EQ(indexed_revision("doc"), "4");
  {
    auto lock = db_->lock();
    set_lines(*lock, "other", {"rewritten neighbour"});
  }
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  EXPECT_EQ(indexed_revision("other"), "2");
  EXPECT_EQ(found("untouched"), 0u);
  EXPECT_EQ(found("rewritten"), 1u);
}

// A re-index reads only the note fields chunking and the page dates use. Its
// rows must be those made from the store's full reads of the same note: times,
// speakers and their names, pages, boxes, the capture date that dates without
// a year take, and the source kind.
TEST_F(IndexSweepTest, AReindexWritesWhatTheFullReadsOfTheNoteMake) {
  exec("UPDATE sources SET kind = 'plaud' WHERE id = 'src'");
  add_document("talk", {});
  add_document("page", {});
  exec("UPDATE documents SET modality = 'audio', captured_at = 1741953600000 WHERE id = 'talk'");
  exec("UPDATE documents SET modality = 'ink', captured_at = 1741953600000 WHERE id = 'page'");
  exec("INSERT INTO speaker_names (doc_id, label, name) VALUES ('talk', 'S2', 'Ann')");
  auto line = [](std::string text, std::optional<int64_t> t0, std::optional<std::string> speaker,
                 std::optional<int64_t> page, std::optional<store::BBox> box) {
    return store::NewSegment{.t_start_ms = t0, .t_end_ms = t0 ? std::optional(*t0 + 900) : std::nullopt,
                             .page_no = page, .text = std::move(text), .speaker = std::move(speaker),
                             .bbox = box};
  };
  {
    auto lock = db_->lock();
    std::vector<store::NewSegment> talk, page;
    for (int i = 0; i < 40; ++i)
      talk.push_back(line("move the router to 192.0.2." + std::to_string(i) + " before march 14", i * 1000,
                          i % 3 ? "S1" : "S2", std::nullopt, std::nullopt));
    page.push_back(line("14/3 standup", std::nullopt, std::nullopt, 1, store::BBox{0.1f, 0.2f, 0.3f, 0.05f}));
    page.push_back(line("vlan 20 on notes.example.com", std::nullopt, std::nullopt, 1, std::nullopt));
    page.push_back(line("Friday 2026-03-20", std::nullopt, std::nullopt, 2, store::BBox{0.5f, 0.5f, 0.2f, 0.1f}));
    ASSERT_TRUE(store::segments::replace_all(*lock, "talk", talk));
    ASSERT_TRUE(store::segments::replace_all(*lock, "page", page));
  }
  auto rows = [&](const std::string& sql, const std::string& id) {
    auto lock = db_->lock();
    // Rows of chunks above the identifier mark are made as a search makes them.
    EXPECT_TRUE(refresh_unindexed_identifiers(*lock));
    auto st = lock->prepare(sql);
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    if (!st) return out;
    st->bind(1, id);
    while (st->step().value_or(false)) {
      std::string row;
      for (int i = 0; i < st->column_count(); ++i) {
        const auto* v = sqlite3_column_text(st->raw(), i);
        row += (v ? reinterpret_cast<const char*>(v) : "-") + std::string("|");
      }
      out.push_back(std::move(row));
    }
    return out;
  };
  auto snapshot = [&](const std::string& id) {
    auto chunks = rows("SELECT seg_lo, seg_hi, t_start_ms, t_end_ms, page_lo, page_hi, bbox_json, text, header "
                       "FROM chunks WHERE doc_id = ?1 ORDER BY seg_lo", id);
    auto identifiers = rows("SELECT c.seg_lo, i.ord, i.kind, i.text, i.norm, i.confidence, i.family, hex(i.addr_lo), "
                            "hex(i.addr_hi), i.epoch_day, i.month, i.day, i.year_inferred, i.ambiguous, i.preferred "
                            "FROM " + std::string(kIdentifierRows) + " i JOIN chunks c ON c.id = i.chunk_id WHERE c.doc_id = ?1 "
                            "ORDER BY c.seg_lo, i.ord", id);
    auto dates = rows("SELECT * FROM page_dates WHERE doc_id = ?1 ORDER BY page_no, seg_ord, text", id);
    chunks.insert(chunks.end(), identifiers.begin(), identifiers.end());
    chunks.insert(chunks.end(), dates.begin(), dates.end());
    return chunks;
  };
  for (const std::string id : {"talk", "page"}) {
    SCOPED_TRACE(id);
    auto chunker = standard_chunker();
    {
      auto lock = db_->lock();
      auto written = index_document_with(*lock, *chunker, id);
      ASSERT_TRUE(written) << written.error().message();
    }
    const auto narrow = snapshot(id);
    {
      auto lock = db_->lock();
      auto document = store::get_document(*lock, id);
      auto segments = store::list_segments(*lock, id);
      auto names = store::load_speaker_names(*lock, id);
      ASSERT_TRUE(document && segments && names);
      std::vector<ChunkSegment> lines;
      for (const auto& s : *segments)
        lines.push_back(ChunkSegment{s.ord, s.t_start_ms, s.t_end_ms, s.page_no, s.speaker, s.text, s.bbox});
      auto chunks = chunker->chunk(ChunkDocument{document->id, document->title, document->captured_at,
                                                 document->modality, document->source_kind},
                                   lines, *names);
      ASSERT_TRUE(delete_document_index(*lock, id));
      ASSERT_TRUE(index_document(*lock, id, chunks));
    }
    const auto full = snapshot(id);
    EXPECT_EQ(narrow, full);
    // Neither side may be empty of what the narrow reads feed: the speaker's
    // name and the source kind in the header, and a date that takes its year
    // from the capture time (on the page note, also a page date).
    std::string all;
    for (const auto& r : narrow) all += r + "\n";
    EXPECT_NE(all.find(id == "talk" ? "talk · 2025-03-14 · Ann, S1 · Plaud|" : "page · 2025-03-14 · Plaud|"),
              std::string::npos) << all;
    EXPECT_NE(all.find(id == "talk" ? "|date|march 14|2025-03-14|0|-|||20161|3|14|1|0|1|"
                                    : "page|1|0|14/3|2025-03-14|20161|3|14|1|0|1|0|"),
              std::string::npos) << all;
  }
}

// The counts in meta are refreshed once a sweep; a sweep that stops at a
// note it cannot read still counts the notes it indexed before it.
TEST_F(IndexSweepTest, CountsFollowTheNotesIndexedBeforeAFailure) {
  add_document("first", {"one line"});
  add_document("broken", {"readable"});
  add_document("third", {"never reached"});
  exec("UPDATE segments SET t_start_ms = 'not a time' WHERE doc_id = 'broken'");
  auto r = run_index_sweep(*db_, slot_);
  EXPECT_FALSE(r);
  EXPECT_EQ(chunks_of("first"), 1);
  EXPECT_EQ(chunks_of("third"), 0);
  auto lock = db_->lock();
  EXPECT_EQ(*store::meta_get(*lock, "chunk_count"), "1");
  EXPECT_EQ(*store::meta_get(*lock, "segment_count"), "3");
  EXPECT_EQ(*store::meta_get(*lock, "doc_count"), "3");
}

// The notes of one group go into the word and fragment tables by one write,
// so each table gains one segment per group, not one per note, and every
// note is found by both. A group is one commit, cut short by time: one on a
// quiet machine, a few on a very busy one, never near one per note.
TEST_F(IndexSweepTest, OneSweepsNotesShareOneSegmentOfEachTable) {
  for (int i = 0; i < kIndexSweepSize; ++i)
    add_document("note-" + std::to_string(i), {fmt::format("marker{:02}z heron", i), "second line"});
  EXPECT_TRUE(sweep());
  auto lock = db_->lock();
  const int64_t words = count_rows(*lock, "SELECT count(DISTINCT segid) FROM chunks_fts_idx");
  EXPECT_GE(words, 1);
  EXPECT_LE(words, kIndexSweepSize / 4);
  EXPECT_EQ(count_rows(*lock, "SELECT count(DISTINCT segid) FROM chunks_tri_idx"), words);
  for (int i = 0; i < kIndexSweepSize; ++i) {
    const std::string marker = fmt::format("marker{:02}z", i);
    EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '" + marker + "'"), 1);
    EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_tri WHERE chunks_tri MATCH '" + marker + "'"), 1);
  }
}

// When the group's one write of new chunks fails, the group is done again
// note by note: the notes before the one that cannot be written keep their
// index, it and the notes after it wait, and once it can be written they all
// come in.
TEST_F(IndexSweepTest, AFailedGroupWriteIsRedoneNoteByNote) {
  for (const char* id : {"a", "b", "c", "d", "e"})
    add_document(id, {std::string(id) == "c" ? "poison pill" : std::string("plain words of ") + id});
  exec("CREATE TEMP TRIGGER refuse_poison BEFORE INSERT ON main.chunks WHEN new.text LIKE '%poison%' "
       "BEGIN SELECT RAISE(ABORT, 'poisoned chunk'); END");
  auto r = run_index_sweep(*db_, slot_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("poisoned chunk"), std::string::npos) << r.error().message();
  for (const char* id : {"a", "b"}) EXPECT_EQ(chunks_of(id), 1) << id;
  for (const char* id : {"c", "d", "e"}) EXPECT_EQ(chunks_of(id), 0) << id;
  {
    auto lock = db_->lock();
    EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'plain'"), 2);
    EXPECT_EQ(*store::meta_get(*lock, "chunk_count"), "2");
  }
  exec("DROP TRIGGER temp.refuse_poison");
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  for (const char* id : {"a", "b", "c", "d", "e"}) EXPECT_EQ(chunks_of(id), 1) << id;
  auto lock = db_->lock();
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'plain OR poison'"), 5);
}

// The pass over the documents runs in pieces, each under its own hold of the
// lock: documents far past the first piece are still found in one sweep.
TEST_F(IndexSweepTest, DocumentsBeyondTheFirstRunAreFound) {
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499)
          INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at)
          SELECT printf('empty-%d', i), 'src', 'empty', 'text', 0, 0, 0 FROM n)");
  add_document("late", {"found at the end"});
  exec("DELETE FROM documents WHERE id = 'empty-1700'");
  add_document("later", {"after a gap"});
  EXPECT_TRUE(sweep());
  EXPECT_EQ(chunks_of("late"), 1);
  EXPECT_EQ(chunks_of("later"), 1);
  EXPECT_FALSE(sweep());
}

// Quitting does not wait for a pass over every note: a set stop ends it
// before its next run of the walk, and the notes it did not reach are found
// by the next sweep, which the stopped one did not mark as having found none.
TEST_F(IndexSweepTest, AStoppedSweepLeavesItsNotesToTheNext) {
  IndexSweepMemo memo;
  for (int i = 0; i < 3; ++i) add_document("note-" + std::to_string(i), {"words to find"});
  jobs::WorkerStop stop;
  stop.set();
  auto stopped = run_index_sweep(*db_, slot_, &memo, &stop);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(*) FROM chunks"), 0);
  EXPECT_TRUE(sweep(&memo));
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(DISTINCT doc_id) FROM chunks"), 3);
}

// With the worker's memo each pass begins where the last one stopped and
// wraps round, so a note before that point is still found.
TEST_F(IndexSweepTest, APassCarriesOnWhereTheLastStoppedAndWrapsRound) {
  IndexSweepMemo memo;
  add_document("early", {"first words"});
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499)
          INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at)
          SELECT printf('empty-%d', i), 'src', 'empty', 'text', 0, 0, 0 FROM n)");
  // One sweep takes "early" and all but the last two of these.
  const int late = kIndexSweepSize + 1;
  for (int i = 0; i < late; ++i) add_document("late-" + std::to_string(i), {"late words"});
  EXPECT_TRUE(sweep(&memo));
  // The worker's first pass is a walk round; the next carries it on just
  // after the last note this one took.
  EXPECT_EQ(memo.wrap_at(),
            count_rows(*db_->lock(), fmt::format("SELECT rowid FROM documents WHERE id = 'late-{}'", late - 3)));
  while (sweep(&memo)) {
  }
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(DISTINCT doc_id) FROM chunks"), late + 1);
  {
    auto lock = db_->lock();
    set_lines(*lock, "early", {"changed words", "and more"});
  }
  EXPECT_GT(memo.resume_after(), 1);  // the pass begins past the note
  // The walk round to the notes before that point is taken when it is due
  // (a few seconds after the last one; here at once).
  memo.wrapped(IndexSweepMemo::Clock::time_point{});
  EXPECT_TRUE(sweep(&memo));
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'changed'"), 1);
  EXPECT_FALSE(sweep(&memo));
}

// The worker's first pass begins after the last note, with a walk round due
// over the rest; a walk round over many notes takes a bounded piece per pass,
// and only in a pass that found no new note: a note that comes in while it is
// under way is indexed first, and the walk round then carries on from where
// it stopped and finds the note that was waiting behind.
TEST_F(IndexSweepTest, AWalkRoundGivesWayToNewNotes) {
  IndexSweepMemo memo;
  // More rowids than one pass's runs of the walk round reach, even doubling
  // up to the longest run.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999)
          INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at)
          SELECT printf('empty-%d', i), 'src', 'empty', 'text', 0, 0, 0 FROM n)");
  // Lines with no revision (as an older build or another program left
  // them): only the walk round finds the note.
  exec("INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at) "
       "VALUES ('waiting', 'src', 'waiting', 'text', 0, 0, 0)");
  exec("INSERT INTO segments (doc_id, ord, text) VALUES ('waiting', 0, 'waiting words')");
  memo.rowids_per_run(1);  // the shortest runs
  EXPECT_TRUE(sweep(&memo));  // unfinished: the next pass follows at once
  ASSERT_TRUE(memo.wrap_at());
  EXPECT_EQ(chunks_of("waiting"), 0);

  add_document("newest", {"newest words"});
  EXPECT_TRUE(sweep(&memo));
  EXPECT_EQ(chunks_of("newest"), 1);
  EXPECT_EQ(chunks_of("waiting"), 0);
  ASSERT_TRUE(memo.wrap_at());

  for (int passes = 0; chunks_of("waiting") == 0 && passes < 10000;) {
    ++passes;
    if (!sweep(&memo)) break;
  }
  EXPECT_EQ(chunks_of("waiting"), 1);
  EXPECT_FALSE(memo.wrap_at());
  EXPECT_FALSE(sweep(&memo));
}

// A pass that took the last note as the last of its fill leaves the next
// one nothing after its resume point: that one looks behind it only when a
// walk round is due, not by walking again from the first note.
TEST_F(IndexSweepTest, CatchingUpWithTheLastNoteIsNoWalkRound) {
  IndexSweepMemo memo;
  for (int i = 0; i < kIndexSweepSize; ++i) add_document("n" + std::to_string(i), {"first words"});
  EXPECT_TRUE(sweep(&memo));
  ASSERT_EQ(memo.resume_after(), count_rows(*db_->lock(), "SELECT max(rowid) FROM documents"));
  // A note put out of step without new lines (its lines written long ago),
  // so only a walk round finds it.
  exec("UPDATE transcript_revisions SET updated_at = 1");
  exec("DELETE FROM chunks WHERE doc_id = 'n0'");
  memo.wrapped(IndexSweepMemo::Clock::now() + std::chrono::hours(1));  // no walk round due
  EXPECT_FALSE(sweep(&memo));
  EXPECT_EQ(chunks_of("n0"), 0);
  memo.wrapped(IndexSweepMemo::Clock::time_point{});
  EXPECT_TRUE(sweep(&memo));
  EXPECT_EQ(chunks_of("n0"), 1);
}

// Notes behind the resume point whose lines were replaced since the last pass
// (a transcript written, a page read) are indexed by the next pass, with no
// walk round due: one by one when few, by a walk round from the first of them
// when many.
TEST_F(IndexSweepTest, NotesWithNewLinesBehindTheResumePointComeNext) {
  IndexSweepMemo memo;
  const int notes = 80;
  for (int i = 0; i < notes; ++i) add_document("n" + std::to_string(i), {"first words"});
  while (sweep(&memo)) {
  }
  ASSERT_GT(memo.resume_after(), count_rows(*db_->lock(), "SELECT rowid FROM documents WHERE id = 'n70'"));
  memo.wrapped(IndexSweepMemo::Clock::now() + std::chrono::hours(1));  // no walk round due
  auto found = [&](const char* word) {
    return count_rows(*db_->lock(), fmt::format("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '{}'", word));
  };
  {
    auto lock = db_->lock();
    set_lines(*lock, "n1", {"changed words"});
  }
  // The look for revised notes reads from the revisions' times, not every
  // note up to the resume point (the plan shows it; the answer would not).
  std::vector<std::string> statements;
  {
    store::testing::StatementTrace trace(*db_->lock(), "FROM transcript_revisions r");
    EXPECT_TRUE(sweep(&memo));
    statements = trace.statements;
  }
  EXPECT_EQ(found("changed"), 1);
  ASSERT_FALSE(statements.empty());
  const std::string steps = store::testing::query_plan(*db_->lock(), statements.front());
  EXPECT_TRUE(steps.starts_with("SEARCH r USING INDEX ix_revisions_updated")) << steps;
  EXPECT_FALSE(sweep(&memo));

  {
    auto lock = db_->lock();
    for (int i = 0; i < 70; ++i) set_lines(*lock, "n" + std::to_string(i), {"rewritten words"});
  }
  for (int passes = 0; passes < 100 && sweep(&memo); ++passes) {
  }
  EXPECT_EQ(found("rewritten"), 70);
  EXPECT_EQ(found("changed"), 0);
  EXPECT_FALSE(memo.wrap_at());
}

// The memo tells a pass that follows a write from one over a still archive:
// while an import writes, the worker looks again a moment later rather than
// after its idle wait.
TEST_F(IndexSweepTest, TheMemoTellsWhetherTheArchiveIsBeingWritten) {
  IndexSweepMemo memo;
  add_document("a", {"words"});
  EXPECT_TRUE(sweep(&memo));
  EXPECT_FALSE(sweep(&memo));
  EXPECT_TRUE(memo.moving());  // the last pass's own commit
  EXPECT_FALSE(sweep(&memo));
  EXPECT_FALSE(memo.moving());
  exec("INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at) "
       "VALUES ('no lines', 'src', 'no lines', 'text', 0, 0, 0)");
  EXPECT_FALSE(sweep(&memo));
  EXPECT_TRUE(memo.moving());
  EXPECT_FALSE(sweep(&memo));
  EXPECT_FALSE(memo.moving());
}

// With the worker's memo the chunk count moves with each group of notes the
// sweep indexes, up and down; documents and lines are recounted only when
// something besides the sweep wrote since they were last counted (a note
// added or trashed by a command, a line committed by another connection),
// and then once a whole pass has found nothing and the archive stayed still.
TEST_F(IndexSweepTest, TheMemoRecountsAfterAnyOtherWrite) {
  IndexSweepMemo memo;
  auto counts = [&] {
    auto lock = db_->lock();
    auto value = [&](const char* key) { return store::meta_get(*lock, key)->value_or("none"); };
    return value("doc_count") + "/" + value("segment_count") + "/" + value("chunk_count");
  };
  // A pass over every document that finds nothing, then a sweep that finds
  // the archive unchanged since.
  auto settle = [&] {
    memo.wrapped(IndexSweepMemo::Clock::time_point{});
    EXPECT_FALSE(sweep(&memo));
    EXPECT_FALSE(sweep(&memo));
  };
  // Two sweeps' worth of notes.
  const int n = kIndexSweepSize + 2;
  auto expect = [](int docs, int lines, int chunks) { return fmt::format("{}/{}/{}", docs, lines, chunks); };
  for (int i = 0; i < n; ++i) add_document("n" + std::to_string(i), {"first words"});
  EXPECT_TRUE(sweep(&memo));
  while (sweep(&memo)) {
  }
  EXPECT_EQ(counts(), "none/none/" + std::to_string(n));
  settle();
  EXPECT_EQ(counts(), expect(n, n, n));

  add_document("added", {"two", "lines"});
  exec_or_throw(*db_->lock(), "UPDATE documents SET deleted_at = 1 WHERE id = 'n0'");
  EXPECT_TRUE(sweep(&memo));
  EXPECT_EQ(counts(), expect(n, n, n + 1));
  settle();
  EXPECT_EQ(counts(), expect(n, n + 2, n + 1));

  auto other = store::open_archive_connection(tmp_ / "data" / store::kArchiveFileName);
  ASSERT_TRUE(other) << other.error().message();
  exec_or_throw(*other, "INSERT INTO segments (doc_id, ord, text) VALUES ('added', 2, 'third')");
  // A note whose lines went blank loses its chunk, and the count with it.
  {
    auto lock = db_->lock();
    set_lines(*lock, "n1", {"   "});
  }
  // n1 lies behind where the sweep stands: its new lines bring it into the
  // next pass, beside "added" after that point.
  EXPECT_TRUE(sweep(&memo));
  EXPECT_EQ(chunks_of("n1"), 0);
  EXPECT_EQ(counts(), expect(n, n + 2, n));
  settle();
  EXPECT_EQ(counts(), expect(n, n + 3, n));
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(*) FROM chunks"), n);
}

// Tables whose own merging was switched off get it back with the worker's
// first sweep (without it their segments pile up until writes fail), and
// after many commits every note is still found by word and by fragment.
TEST_F(IndexSweepTest, TheFirstMemoSweepGivesTheTablesTheirMergingBack) {
  for (const char* table : {"chunks_fts", "chunks_tri"})
    exec_or_throw(*db_->lock(), std::string("INSERT INTO ") + table + "(" + table +
                                    ", rank) VALUES ('automerge', 0)");
  IndexSweepMemo memo;
  for (int i = 0; i < 120; ++i)
    add_document("m" + std::to_string(i), {"marker" + std::to_string(1000 + i) + " of the merge run"});
  while (sweep(&memo)) {
  }
  for (const char* table : {"chunks_fts_config", "chunks_tri_config"})
    EXPECT_EQ(count_rows(*db_->lock(), std::string("SELECT v FROM ") + table + " WHERE k = 'automerge'"), 4)
        << table;
  auto lock = db_->lock();
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'merge'"), 120);
  for (int i = 0; i < 120; i += 17) {
    const std::string word = "marker" + std::to_string(1000 + i);
    EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '" + word + "'"), 1);
    EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_tri WHERE chunks_tri MATCH '" +
                                    word.substr(2) + "'"),
              1);
  }
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks_tri WHERE chunks_tri MATCH 'ker10'"), 100);
  ASSERT_TRUE(lock->exec("INSERT INTO chunks_fts(chunks_fts) VALUES ('integrity-check')"));
  ASSERT_TRUE(lock->exec("INSERT INTO chunks_tri(chunks_tri) VALUES ('integrity-check')"));
}

// The walk round to the notes behind the sweep waits at least its usual few
// seconds, and longer after a walk that held the lock long: a walk costs more
// the larger the archive, and its share of the time must not grow with it.
TEST_F(IndexSweepTest, TheWalkRoundWaitsLongerAfterALongWalk) {
  const auto then = IndexSweepMemo::Clock::now();
  IndexSweepMemo quick;
  quick.wrapped(then, std::chrono::milliseconds(10));
  EXPECT_FALSE(quick.may_wrap(then + IndexSweepMemo::kWrapEvery - std::chrono::milliseconds(1)));
  EXPECT_TRUE(quick.may_wrap(then + IndexSweepMemo::kWrapEvery));
  IndexSweepMemo slow;
  slow.wrapped(then, std::chrono::seconds(1));
  EXPECT_FALSE(slow.may_wrap(then + IndexSweepMemo::kWrapEvery));
  EXPECT_FALSE(slow.may_wrap(then + std::chrono::seconds(IndexSweepMemo::kWrapGapPerHeld - 1)));
  EXPECT_TRUE(slow.may_wrap(then + std::chrono::seconds(IndexSweepMemo::kWrapGapPerHeld)));
}

// With the worker's memo an unchanged archive is not looked at again, but a
// change through this connection or a commit by another one is seen.
TEST_F(IndexSweepTest, TheMemoSkipsOnlyAnUnchangedArchive) {
  IndexSweepMemo memo;
  add_document("doc", {"first"});
  EXPECT_TRUE(sweep(&memo));
  EXPECT_FALSE(sweep(&memo));
  // Chunks removed behind the memo's back would be found by a full pass; the
  // memo's pass is skipped only because nothing was written since.
  {
    auto lock = db_->lock();
    set_lines(*lock, "doc", {"first", "second"});
  }
  EXPECT_TRUE(sweep(&memo));
  EXPECT_FALSE(sweep(&memo));

  auto other = store::open_archive_connection(tmp_ / "data" / store::kArchiveFileName);
  ASSERT_TRUE(other) << other.error().message();
  exec_or_throw(*other, "INSERT INTO segments (doc_id, ord, text) VALUES ('doc', 2, 'third')");
  memo.wrapped(IndexSweepMemo::Clock::time_point{});  // a line with no new revision: for the walk round
  EXPECT_TRUE(sweep(&memo));
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'third'"), 1);
  EXPECT_FALSE(sweep(&memo));

  // Ten minutes on, the pass runs again whatever the marks say.
  IndexSweepMemo stale;
  ArchiveMark mark{1, 2, 3};
  auto then = IndexSweepMemo::Clock::now();
  stale.quiet(mark, then);
  EXPECT_TRUE(stale.unchanged_since_quiet(mark, then + std::chrono::seconds(599)));
  EXPECT_FALSE(stale.unchanged_since_quiet(mark, then + IndexSweepMemo::kFullPassEvery));
  EXPECT_FALSE(stale.unchanged_since_quiet(ArchiveMark{2, 2, 3}, then));
}

// The upkeep a still archive gets (its phrase lists, its merging) fails the
// sweep when the archive cannot write at all, its disk full, so the worker
// waits longer each time rather than trying again every two seconds, until
// there is room; any other failure of it is logged and the sweep has nothing
// to do.
TEST_F(IndexSweepTest, UpkeepThatFindsTheDiskFullFailsTheSweep) {
  add_document("doc", {"the harbour ledger"});
  for (const char* raised : {"database or disk is full", "the lists are busy"}) {
    SCOPED_TRACE(raised);
    for (const char* when : {"INSERT", "UPDATE"})
      exec_or_throw(*db_->lock(), fmt::format("CREATE TRIGGER no_review_{0} BEFORE {0} ON meta "
                                              "WHEN NEW.k = 'impact_reviewed_rows' "
                                              "BEGIN SELECT RAISE(ABORT, '{1}'); END",
                                              when, raised));
    // A row the step deletes before it fails, as a full disk fails a step
    // part way: its rollback puts the row back, but the mark has moved.
    exec_or_throw(*db_->lock(), "INSERT OR IGNORE INTO impact_pending(chunk_id) VALUES (987654)");
    IndexSweepMemo memo;
    std::optional<AppError> failed;
    for (int i = 0; i < 6 && !failed; ++i) {
      memo.wrapped(IndexSweepMemo::Clock::time_point{});  // a walk round is due at once
      if (auto r = run_index_sweep(*db_, slot_, &memo); !r) failed = r.error();
    }
    if (std::string_view(raised) == "database or disk is full") {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->message(), "database: database or disk is full");
      // The failed step's rolled-back rows are no writer at work: the next
      // sweep finds the archive still and fails the same way.
      auto again = run_index_sweep(*db_, slot_, &memo);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), *failed);
    } else {
      EXPECT_FALSE(failed) << failed->message();
    }
    for (const char* when : {"INSERT", "UPDATE"})
      exec_or_throw(*db_->lock(), fmt::format("DROP TRIGGER no_review_{}", when));
  }
}

}  // namespace
}  // namespace bm::search
