/*
 * Checks how stored excerpts, quotes of one document's transcript kept in another, are read back,
 * ordered, compared with the transcript as it now stands and turned into JSON. The fixture sets up
 * a note and a recorded talk with two lines; the archive cases then insert excerpt rows by SQL and
 * read them by destination or by source. An excerpt keeps the revision and fingerprint of the
 * moment it was quoted, so later edits to the transcript or document rows are what move the
 * availability and currency flags.
 */
#include "store/linked_excerpts.h"

#include "tests/store/library_fixture.h"
#include "store/segments.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_source;
using testing::DocSpec;
using testing::run_sql;

// The list comes back in stored order or not at all: in "[1, 2.5]" the bad second element discards
// the valid 1 as well. Unusable text yields an empty list, with no error for the caller to handle.
TEST(SegmentIds, StoredListsReadLeniently) {
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"[3, 1, 2]", {3, 1, 2}},
      {" [] ", {}},
      {R"(["1","2"])", {}},
      {R"({"ids":[1]})", {}},
      {"[1, 2.5]", {}},
      {"[1,", {}},
      {"[1] [2]", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_segment_ids(c.text), c.ids) << c.text;
}

class LinkedExcerpts : public testing::FreshArchive {
 protected:
  void SetUp() override {
    // The base has to run first, since db_ comes from it. The lock taken next lasts until SetUp
    // returns, and each test then takes its own.
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "authored", "authored");
    add_source(*lock, "recorder", "recorder");
    add_doc(*lock, "note", "authored", DocSpec{.title = "My note", .modality = "text"});
    add_doc(*lock, "talk", "recorder", DocSpec{.title = "Standup"});
    write_lines(*lock, {"first line", "second line"});
  }
  // Goes through segments::replace_all instead of raw inserts, because the currency test needs the
  // revision and fingerprint to move with the text. Line i runs from i to i + 1 seconds, so two
  // lines cover 0 to 2000 ms, the span that quote stores.
  static void write_lines(Connection& conn, const std::vector<std::string>& texts) {
    std::vector<NewSegment> lines;
    for (size_t i = 0; i < texts.size(); ++i)
      lines.push_back(NewSegment{.t_start_ms = int64_t(i) * 1000, .t_end_ms = int64_t(i + 1) * 1000,
                                 .text = texts[i]});
    auto n = segments::replace_all(conn, "talk", lines);
    if (!n) throw std::runtime_error(n.error().message());
  }
  // Quotes the talk as it is now.
  static void quote(Connection& conn, const std::string& id, int64_t at) {
    // Revision and fingerprint are copied from the talk's row; the ids, times and text are
    // literals matching the two lines from SetUp. Without a transcript_revisions row the SELECT
    // would be empty and the INSERT would add nothing without an error, which only would then
    // report as a wrong count.
    run_sql(conn,
            "INSERT INTO linked_excerpts (id, destination_doc_id, source_doc_id, source_revision, "
            "source_fingerprint, segment_ids, start_ms, end_ms, quoted_text, source_title, speaker, "
            "created_at) SELECT ?1, 'note', 'talk', revision, fingerprint, '[1,2]', 0, 2000, "
            "'first line second line', 'Standup', 'A', ?2 FROM transcript_revisions "
            "WHERE doc_id = 'talk'",
            id, at);
  }
  // Throws instead of asserting, because ASSERT macros cannot be used in a function that returns a
  // value. The note must hold exactly one excerpt, so a test has to delete the old one before
  // quoting again.
  LinkedExcerpt only(Connection& conn) {
    auto all = linked_excerpts_for_destination(conn, "note");
    if (!all) throw std::runtime_error(all.error().message());
    if (all->size() != 1) throw std::runtime_error("expected one excerpt");
    return all->front();
  }
};

TEST_F(LinkedExcerpts, CurrencyFollowsTheQuotedTranscript) {
  auto lock = db_->lock();
  quote(*lock, "x1", 100);
  LinkedExcerpt e = only(*lock);
  EXPECT_EQ(e.destination_title, "My note");
  EXPECT_EQ(e.segment_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(e.speaker, "A");
  EXPECT_TRUE(e.source_available);
  EXPECT_TRUE(e.source_current);

  // Only the fingerprint changes: still there, no longer the quoted text.
  run_sql(*lock, "UPDATE transcript_revisions SET fingerprint = 'other' WHERE doc_id = 'talk'");
  e = only(*lock);
  EXPECT_TRUE(e.source_available);
  EXPECT_FALSE(e.source_current);

  // A line of the transcript is rewritten: a new revision and fingerprint.
  run_sql(*lock, "DELETE FROM linked_excerpts");
  // The fingerprint is still 'other' from the step above, and x2 copies it, so the new excerpt
  // starts out current.
  quote(*lock, "x2", 200);
  ASSERT_TRUE(only(*lock).source_current);
  write_lines(*lock, {"first line", "second line, corrected"});
  e = only(*lock);
  EXPECT_TRUE(e.source_available);
  EXPECT_FALSE(e.source_current);

  // In the Trash, and then gone from the archive: neither.
  run_sql(*lock, "UPDATE documents SET deleted_at = 7 WHERE id = 'talk'");
  e = only(*lock);
  EXPECT_FALSE(e.source_available);
  EXPECT_FALSE(e.source_current);
  run_sql(*lock, "DELETE FROM documents WHERE id = 'talk'");
  // The excerpt outlives its source: only would throw here if deleting the document had removed
  // the row too.
  e = only(*lock);
  EXPECT_FALSE(e.source_available);
  EXPECT_EQ(e.source_title, "Standup") << "the title as stored when quoted";
}

TEST_F(LinkedExcerpts, OrderJsonAndUnreadableRows) {
  auto lock = db_->lock();
  quote(*lock, "old", 100);
  quote(*lock, "new", 300);
  // '{}' is valid JSON but not a list, so the ids read as empty while the row itself still loads.
  run_sql(*lock, "UPDATE linked_excerpts SET segment_ids = '{}', speaker = NULL WHERE id = 'new'");

  auto by_source = linked_excerpts_for_source(*lock, "talk");
  ASSERT_TRUE(by_source) << by_source.error().message();
  ASSERT_EQ(by_source->size(), 2u);
  EXPECT_EQ((*by_source)[0].id, "new") << "newest first";
  EXPECT_TRUE((*by_source)[0].segment_ids.empty());
  auto by_destination = linked_excerpts_for_destination(*lock, "note");
  ASSERT_TRUE(by_destination);
  EXPECT_EQ(by_destination->front().id, "old") << "oldest first";

  // Keys are compared in sequence, and the expected sequence is not alphabetical, so Json has to
  // keep insertion order for this to pass.
  Json j = linked_excerpt_to_json((*by_source)[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "destinationDocId", "destinationTitle", "sourceDocId",
                                            "sourceRevision", "sourceFingerprint", "segmentIds", "startMs",
                                            "endMs", "quotedText", "sourceTitle", "speaker", "createdAt",
                                            "sourceAvailable", "sourceCurrent"}));
  // A null speaker and an unreadable id list keep their keys, as null and as an empty array.
  EXPECT_TRUE(j["speaker"].is_null());
  EXPECT_EQ(j["segmentIds"], Json::array());

  // A column of the wrong class fails the whole query.
  run_sql(*lock, "UPDATE linked_excerpts SET start_ms = 'soon' WHERE id = 'old'");
  // A bad segment_ids value costs that one field, but text in start_ms turns the result into an
  // error, even though the row 'new' is still readable.
  auto broken = linked_excerpts_for_source(*lock, "talk");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace bm::store
