/*
 * Checks how a document's transcript lines are replaced, fingerprinted and read back. replace_all
 * stores the new lines and updates the document's row in transcript_revisions; list_segments then
 * reads the lines, and transcript_fingerprint computes the same digest from them. The archive
 * tests share a document called "doc", set up by the fixture, and hold the database lock while
 * they work. Failures are forced with a trigger, to show that lines, revision and fingerprint
 * change together or not at all.
 */
#include "store/segments.h"

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_source;
using testing::count_rows;
using testing::exec_or_throw;
using testing::run_sql;

class Segments : public testing::FreshArchive {
 protected:
  // The document names the source, so the source goes in first. The lock is local and is released
  // when SetUp returns, before a test body takes its own.
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "recorder", "recorder");
    add_doc(*lock, "doc", "recorder");
  }
  // count_rows serves here to read one stored integer, not to count rows.
  int64_t revision(Connection& conn) {
    return count_rows(conn, "SELECT revision FROM transcript_revisions WHERE doc_id = 'doc'");
  }
  std::string fingerprint(Connection& conn) {
    return lock_text(conn, "SELECT fingerprint FROM transcript_revisions WHERE doc_id = 'doc'");
  }
  // A failed query and a missing value both come back as "", so an absent fingerprint shows up as
  // a mismatch with the expected digest instead of a crash.
  static std::string lock_text(Connection& conn, const char* sql) {
    auto v = conn.query_text(sql);
    return v && *v ? **v : "";
  }
};

// Three different shapes: a timed line with a speaker, a page line with a box and no times, and a
// timed line with empty text. None sets an id or ord, because those come from the replacement.
std::vector<NewSegment> golden_lines() {
  NewSegment a{.t_start_ms = 0, .t_end_ms = 1500, .text = "Hello", .speaker = "Speaker 0",
               .confidence = 0.5f, .origin = SegmentOrigin::WhisperCloud};
  NewSegment b{.page_no = 2, .text = "w\xC3\xB6rld", .bbox = BBox{0.5f, 0.25f, 0.1f, 0.05f},
               .printed = true};
  // Empty text is still a line: the replacement counts and stores it.
  NewSegment c{.t_start_ms = 3000, .t_end_ms = 4000, .text = ""};
  return {a, b, c};
}

TEST_F(Segments, ReplaceAllRenumbersStoresAndFingerprints) {
  auto lock = db_->lock();
  auto written = segments::replace_all(*lock, "doc", golden_lines());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 3);
  EXPECT_EQ(revision(*lock), 1);
  // SHA-256 over (id, ord, start or -1, end or -1) as little-endian 64-bit
  // integers, the UTF-8 text and a zero byte, per line.
  EXPECT_EQ(fingerprint(*lock), "b70cebf132377e724c37103735a930e2eb802a3a5ce5b4735cd39488b9be1b66");

  auto lines = list_segments(*lock, "doc");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ(transcript_fingerprint(*lines), fingerprint(*lock));
  const Segment& b = (*lines)[1];
  EXPECT_EQ(b.ord, 1);
  EXPECT_EQ(b.page_no, 2);
  EXPECT_EQ(b.bbox, (BBox{0.5f, 0.25f, 0.1f, 0.05f}));
  EXPECT_TRUE(b.printed);
  EXPECT_EQ(b.origin, SegmentOrigin::WhisperLocal) << "a line without origin";
  EXPECT_EQ((*lines)[0].origin, SegmentOrigin::WhisperCloud);
  EXPECT_EQ((*lines)[0].confidence, 0.5f);
  EXPECT_EQ(json_text(segment_to_json((*lines)[1])),
            R"({"id":2,"docId":"doc","ord":1,"tStartMs":null,"tEndMs":null,"pageNo":2,)"
            R"("bbox":{"x":0.5,"y":0.25,"w":0.1,"h":0.05},"speaker":null,"text":"wörld",)"
            R"("confidence":null,"origin":"whisper-local","printed":true})");

  // Every replacement advances the revision; an empty one leaves no lines
  // and the digest of no bytes.
  ASSERT_TRUE(segments::replace_all(*lock, "doc", golden_lines()));
  // The same lines were written again, so the revision counts replacements, not changes of
  // content.
  EXPECT_EQ(revision(*lock), 2);
  ASSERT_TRUE(segments::replace_all(*lock, "doc", {}));
  EXPECT_EQ(revision(*lock), 3);
  EXPECT_EQ(*count_segments(*lock, "doc"), 0);
  EXPECT_EQ(fingerprint(*lock), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Segments, FingerprintSeesEveryTextChange) {
  // A lambda gives each variant its own fresh copy with the same ids and ords, leaving the text as
  // the only difference.
  auto base = [] {
    std::vector<Segment> v(2);
    v[0] = Segment{.id = 1, .ord = 0, .text = "alpha"};
    v[1] = Segment{.id = 2, .ord = 1, .text = "beta"};
    return v;
  };
  auto one_char = base();
  one_char[0].text = "alphb";
  auto swapped = base();
  std::swap(swapped[0].text, swapped[1].text);
  // Both versions join to "alphabeta"; what is hashed between the texts has to keep them apart.
  auto moved_boundary = base();  // same bytes overall, split differently
  moved_boundary[0].text = "alphab";
  moved_boundary[1].text = "eta";
  const std::string f = transcript_fingerprint(base());
  EXPECT_EQ(f, transcript_fingerprint(base()));
  for (const auto& other : {one_char, swapped, moved_boundary}) EXPECT_NE(f, transcript_fingerprint(other));
}

TEST_F(Segments, AFailureInsideLeavesTheOldLinesWithOrWithoutATransaction) {
  auto lock = db_->lock();
  ASSERT_TRUE(segments::replace_all(*lock, "doc", golden_lines()));
  const std::string before = fingerprint(*lock);
  // The archive refuses one line, after the delete and an insert have run.
  exec_or_throw(*lock,
                "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON segments WHEN NEW.text = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused line'); END");
  // The good line comes first so that the refusal strikes with the work half done.
  std::vector<NewSegment> bad = {NewSegment{.text = "fine"}, NewSegment{.text = "boom"}};

  // The second pass relies on the first having left the golden lines intact.
  for (bool outer_transaction : {false, true}) {
    SCOPED_TRACE(outer_transaction);
    std::optional<Transaction> tx;
    // The optional keeps the transaction open beyond this if, to the end of the pass.
    if (outer_transaction) tx.emplace(std::move(*lock->begin()));
    auto r = segments::replace_all(*lock, "doc", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "database: refused line");
    auto lines = list_segments(*lock, "doc");
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0].text, "Hello");
    // The revision and fingerprint must go back together with the lines.
    EXPECT_EQ(revision(*lock), 1);
    EXPECT_EQ(fingerprint(*lock), before);
    if (tx) {
      // The caller's transaction is still usable after the nested undo.
      run_sql(*lock, "UPDATE documents SET title = 'kept' WHERE id = 'doc'");
      ASSERT_TRUE(tx->commit());
      EXPECT_EQ(*lock->query_text("SELECT title FROM documents WHERE id = 'doc'"), "kept");
    }
  }
  // A replacement inside a transaction that the caller rolls back is undone.
  {
    // Nothing commits this transaction, so leaving the block rolls it back, including the step of
    // the revision from 1 to 2.
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(segments::replace_all(*lock, "doc", {NewSegment{.text = "temporary"}}));
  }
  EXPECT_EQ(*count_segments(*lock, "doc"), 3);
  EXPECT_EQ(revision(*lock), 1);
}

TEST_F(Segments, RowsReadForgivinglyWhereAllowed) {
  auto lock = db_->lock();
  run_sql(*lock,
          "INSERT INTO segments (doc_id, ord, text, origin, bbox, confidence, printed) VALUES "
          "('doc', 0, 'a', 'whisper-martian', 'not json', 1, 'yes'), "
          "('doc', 1, 'b', 'human', '[0.1,0.2,0.3,0.4]', NULL, 7)");
  auto lines = list_segments(*lock, "doc");
  ASSERT_TRUE(lines) << lines.error().message();
  // An unknown origin falls back to WhisperLocal, an unreadable box to none, and the text 'yes' to
  // not printed; the integer 1 is accepted as a confidence.
  const Segment& a = (*lines)[0];
  EXPECT_EQ(a.origin, SegmentOrigin::WhisperLocal);
  EXPECT_EQ(a.bbox, std::nullopt);
  EXPECT_EQ(a.confidence, 1.0f);
  EXPECT_FALSE(a.printed);
  const Segment& b = (*lines)[1];
  EXPECT_EQ(b.origin, SegmentOrigin::Human);
  // A box stored as a four-number array is read in the order x, y, w, h.
  EXPECT_EQ(b.bbox, (BBox{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(b.confidence, std::nullopt);
  EXPECT_TRUE(b.printed);

  // The arguments are a limit and then an offset: skipping one of the two rows leaves "b". An
  // offset equal to the row count gives an empty page, not an error.
  auto page = list_segments_page(*lock, "doc", 10, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].text, "b");
  EXPECT_TRUE(list_segments_page(*lock, "doc", 10, 2)->empty());
  // This limit is larger than a signed 64-bit integer can hold, and must still return both rows.
  EXPECT_EQ(list_segments_page(*lock, "doc", UINT64_MAX, 0)->size(), 2u);

  // A confidence stored as text fails the row, and so the whole list.
  run_sql(*lock, "UPDATE segments SET confidence = 'high' WHERE ord = 1");
  auto broken = list_segments(*lock, "doc");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Db);
}

TEST_F(Segments, SpeakerNames) {
  auto lock = db_->lock();
  EXPECT_TRUE(load_speaker_names(*lock, "doc")->empty());
  run_sql(*lock, "INSERT INTO speaker_names (doc_id, label, name) VALUES ('doc', 'Speaker 0', 'Ada'), "
                 "('doc', 'Speaker 1', 'Grace')");
  EXPECT_EQ(*load_speaker_names(*lock, "doc"),
            (SpeakerNames{{"Speaker 0", "Ada"}, {"Speaker 1", "Grace"}}));
}

}  // namespace
}  // namespace bm::store
