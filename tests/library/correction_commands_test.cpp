// Line corrections and speaker names on a real archive with the standard
// chunker installed: what `was` keeps over two edits, the revert, the line
// and its edit written together, the index following, and the name rules.
#include "library/correction_commands.h"

#include "search/chunk.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::testing::run_sql;

class Corrections : public store::testing::FreshArchive {
 protected:
  // The base SetUp runs first because the lock below needs db_ to be open.
  void SetUp() override {
    FreshArchive::SetUp();
    // Commands receive this slot to rebuild a document's chunks, so the chunker has to be in place
    // before a test makes its first edit.
    slot_.install(search::standard_chunker());
    auto lock = db_->lock();
    store::testing::add_source(*lock, "rec", "recorder");
    store::testing::add_doc(*lock, "d", "rec", {.title = "Interview"});
    // The misspelt "nmes" is what the edits correct, and its absence or presence in the index
    // tells old text from new. Speaker 0 has two lines, so a speaker list must merge repeated
    // labels: four lines give three speakers.
    const char* lines[][2] = {{"Speaker 0", "the drawer of nmes"}, {"Speaker 1", "it was saved"},
                              {"Speaker 0", "by whom"}, {"Speaker 2", "the librarian"}};
    for (int i = 0; i < 4; ++i)
      run_sql(*lock,
              "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, speaker, text, origin) "
              "VALUES ('d', ?1, ?2, ?3, ?4, ?5, 'whisper-local')",
              int64_t{i}, int64_t{i} * 1000, int64_t{i} * 1000 + 900, std::string(lines[i][0]),
              std::string(lines[i][1]));
  }
  // A failed query, a missing row and a NULL value all come back as "<null>", so a comparison with
  // real text fails in each case. The lock is held for this one query and released on return.
  std::string text(const std::string& q) {
    auto lock = db_->lock();
    auto v = lock->query_text(q);
    return v && *v ? **v : std::string("<null>");
  }
  search::ChunkerSlot slot_;
};

TEST_F(Corrections, TwoEditsThenARevertRestoreTheFirstWasAndTheIndexFollows) {
  // The no-break space and the newline are trimmed along with ordinary blanks before the line is
  // stored.
  ASSERT_TRUE(segment_edit(*db_, slot_, "d", 0, "  the drawer of names\u00a0\n"));
  EXPECT_EQ(text("SELECT was || '|' || text FROM segment_edits WHERE doc_id = 'd' AND ord = 0"),
            "the drawer of nmes|the drawer of names");
  EXPECT_EQ(text("SELECT text || '|' || origin FROM segments WHERE doc_id = 'd' AND ord = 0"),
            "the drawer of names|human");
  // The new word is searchable as soon as the edit returns, with no separate indexing step in
  // between.
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'names'"), 1);

  // A second edit must not overwrite `was` with the first correction, or a revert would restore
  // "names" instead of the original "nmes".
  ASSERT_TRUE(segment_edit(*db_, slot_, "d", 0, "the drawer of borrowers"));
  EXPECT_EQ(text("SELECT was FROM segment_edits WHERE doc_id = 'd' AND ord = 0"), "the drawer of nmes");

  // The result has two layers: whether the command succeeded, and whether there was an edit to
  // undo.
  auto reverted = segment_revert(*db_, slot_, "d", 0);
  ASSERT_TRUE(reverted);
  EXPECT_EQ(*reverted, true);
  EXPECT_EQ(text("SELECT text || '|' || origin FROM segments WHERE doc_id = 'd' AND ord = 0"),
            "the drawer of nmes|apple-vision");
  EXPECT_EQ(count("SELECT count(*) FROM segment_edits"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'borrowers'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'nmes'"), 1);

  // With the edit row gone, a second revert still succeeds but answers false.
  auto again = segment_revert(*db_, slot_, "d", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, false);
}

TEST_F(Corrections, AMissingLineOrAFailingLineUpdateLeavesNoEditRow) {
  // Lines run from 0 to 3, so 99 matches nothing and the edit is an error, not a silent success.
  auto missing = segment_edit(*db_, slot_, "d", 99, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "database: Query returned no rows");

  // SQLite's ABORT undoes just the failing statement, not earlier ones in the transaction. An edit
  // row written before the line update would therefore survive unless the command rolled it back
  // itself.
  exec("CREATE TRIGGER no_line_update BEFORE UPDATE ON segments BEGIN SELECT RAISE(ABORT, 'line locked'); END");
  auto failed = segment_edit(*db_, slot_, "d", 1, "changed");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database: line locked");
  EXPECT_EQ(count("SELECT count(*) FROM segment_edits"), 0);
  EXPECT_EQ(text("SELECT text FROM segments WHERE doc_id = 'd' AND ord = 1"), "it was saved");
}

TEST_F(Corrections, AFailingIndexRefreshIsTheAnswerWhileTheCorrectionStays) {
  // This trigger blocks the chunk insert and leaves the segments and segment_edits writes alone,
  // so the failure comes after the correction is stored. A caller must not read this error as
  // "nothing changed".
  exec("CREATE TRIGGER no_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'index full'); END");
  auto r = segment_edit(*db_, slot_, "d", 2, "by whom then");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database: index full");
  EXPECT_EQ(text("SELECT text FROM segments WHERE doc_id = 'd' AND ord = 2"), "by whom then");
  EXPECT_EQ(count("SELECT count(*) FROM segment_edits"), 1);
}

TEST_F(Corrections, SpeakersListAndRename) {
  auto labels = speakers_list(*db_, "d");
  ASSERT_TRUE(labels);
  // A label without a chosen name is listed under the label itself, in label order.
  EXPECT_EQ(labels->dump(),
            R"([{"docId":"d","label":"Speaker 0","name":"Speaker 0"},)"
            R"({"docId":"d","label":"Speaker 1","name":"Speaker 1"},)"
            R"({"docId":"d","label":"Speaker 2","name":"Speaker 2"}])");

  ASSERT_TRUE(speaker_rename(*db_, slot_, "d", "Speaker 1", "  The archivist "));
  ASSERT_TRUE(speaker_rename(*db_, slot_, "d", "Speaker 2", "banana"));
  // The names are given out of alphabetical order so that the archive-wide list below has to sort
  // them.
  ASSERT_TRUE(speaker_rename(*db_, slot_, "d", "Speaker 0", "apple"));
  labels = speakers_list(*db_, "d");
  EXPECT_EQ((*labels)[1]["name"], "The archivist");
  // The chunks carry the new name.
  EXPECT_GE(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'archivist'"), 1);
  // Renaming leaves the label in the segments row; the chosen name is kept in speaker_names and
  // looked up by label.
  EXPECT_EQ(text("SELECT group_concat(text, ',') FROM segments WHERE speaker = 'Speaker 1'"), "it was saved");

  // Without a document the list holds the chosen names alone, with docId and label empty. The
  // order ignores case: by byte value "The archivist" would come before "apple".
  auto names = speakers_list(*db_, std::nullopt);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->dump(), R"([{"docId":"","label":"","name":"apple"},)"
                           R"({"docId":"","label":"","name":"banana"},)"
                           R"({"docId":"","label":"","name":"The archivist"}])");

  // A name that is blank after trimming removes the stored row, so the list falls back to the
  // label.
  ASSERT_TRUE(speaker_rename(*db_, slot_, "d", "Speaker 1", " \t"));
  labels = speakers_list(*db_, "d");
  EXPECT_EQ((*labels)[1]["name"], "Speaker 1");
  EXPECT_EQ(count("SELECT count(*) FROM speaker_names WHERE label = 'Speaker 1'"), 0);
  // An unknown document gives an empty list, not an error.
  auto none = speakers_list(*db_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::array());
}

}  // namespace
}  // namespace bm::library
