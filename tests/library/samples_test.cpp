// The sample notes on a real archive and media folder: a first load writes
// four notes with their media, lines, pages and index; a second writes
// nothing; trashed and purged samples come back under their ids; the
// source's switches follow the load; the set's reader refuses bad input.
#include "library/samples.h"

#include "core/clock.h"
#include "library/purge.h"
#include "library/sample_media.h"
#include "library/trash_commands.h"
#include "search/chunk.h"
#include "tests/library/purge_fixture.h"

namespace bm::library {
namespace {

// Runs each test on the archive and media folder PurgeArchive sets up, with a chunker slot added.
// Tests go through load(), change rows by command or plain SQL, then call load() again to see what
// a repeated load restores and what it leaves alone.
class Samples : public testing::PurgeArchive {
 protected:
  void SetUp() override {
    PurgeArchive::SetUp();
    slot_.install(search::standard_chunker());
  }
  // Answers what samples_load reports, or -1 on failure, so a caller comparing with 4 fails too.
  // It uses EXPECT because an ASSERT macro cannot return from a function that has a result.
  int64_t load() {
    auto n = samples_load(*db_, media_, slot_);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }
  search::ChunkerSlot slot_;
};

TEST_F(Samples, AFirstLoadWritesFourNotesAndASecondWritesNothing) {
  // The load reads the clock somewhere between these two readings, so each capture time is checked
  // against a range and not one exact value.
  int64_t before = unix_millis_now();
  EXPECT_EQ(load(), 4);
  int64_t after = unix_millis_now();
  auto counted = samples_count(*db_);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 4);

  // The inner query sorts newest first before group_concat joins the rows, so the expected text
  // runs from the note of 1 minute ago to that of 75 hours ago.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || modality, ',') FROM "
                 "(SELECT * FROM documents WHERE source_id = 'sample' ORDER BY captured_at DESC)"),
            "sample:welcome:ready:text,sample:interview:ready:audio,sample:field-notes:ready:ink,"
            "sample:chapter-one:ready:text");
  // 1 minute, 26, 50 and 75 hours before the load.
  for (auto [id, minutes] : std::vector<std::pair<std::string, int64_t>>{
           {"sample:welcome", 1}, {"sample:interview", 1560}, {"sample:field-notes", 3000}, {"sample:chapter-one", 4500}}) {
    // For the interview, 1560 * 60000 is 93,600,000 ms, or 26 hours, taken from both ends of the
    // range.
    int64_t captured = count("SELECT captured_at FROM documents WHERE id = '" + id + "'");
    EXPECT_GE(captured, before - minutes * 60000) << id;
    EXPECT_LE(captured, after - minutes * 60000) << id;
  }
  // DISTINCT folds equal origins into one, so a single word here means no line carries a different
  // origin; a second one would show after a comma.
  EXPECT_EQ(text("SELECT group_concat(DISTINCT origin) FROM segments WHERE doc_id = 'sample:interview'"), "human");
  EXPECT_EQ(text("SELECT group_concat(DISTINCT origin) FROM segments WHERE doc_id = 'sample:field-notes'"),
            "apple-vision");
  EXPECT_EQ(text("SELECT group_concat(DISTINCT origin) FROM segments WHERE doc_id IN "
                 "('sample:welcome', 'sample:chapter-one')"),
            "document-text");
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id = 'sample:welcome'"), 8);
  // The conditions are part of the count: a line without a speaker or a start time would bring it
  // below 11.
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id = 'sample:interview' AND speaker IS NOT NULL "
                  "AND t_start_ms IS NOT NULL"),
            11);
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id = 'sample:field-notes' AND page_no = 1 "
                  "AND bbox IS NOT NULL AND confidence IS NOT NULL"),
            7);
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id = 'sample:chapter-one'"), 5);

  // The media are in the store, with the recording's waveform.
  std::string media_sha = text("SELECT media_sha FROM documents WHERE id = 'sample:interview'");
  std::string peaks_sha = text("SELECT peaks_sha FROM documents WHERE id = 'sample:interview'");
  EXPECT_TRUE(blob_exists(media_sha, "m4a"));
  EXPECT_TRUE(blob_exists(peaks_sha, "bmpk"));
  // The expected size comes from the built-in recording itself, so a new recording needs no new
  // number here.
  EXPECT_EQ(count("SELECT byte_size FROM documents WHERE id = 'sample:interview'"),
            static_cast<int64_t>(sample_file("interview.m4a")->size()));
  // ifnull is needed because joining a NULL with || makes the whole text NULL; the '-' shows that
  // the page has no strokes.
  EXPECT_EQ(text("SELECT image_ext || ' ' || width || 'x' || height || ' ' || ifnull(strokes_sha, '-') FROM pages "
                 "WHERE doc_id = 'sample:field-notes'"),
            "png 1404x1872 -");
  EXPECT_EQ(text("SELECT page_count FROM documents WHERE id = 'sample:field-notes'"), "1");
  // Indexed at once: the phrase of the tour is in the recording, the page and the chapter.
  EXPECT_EQ(count("SELECT count(DISTINCT c.doc_id) FROM chunks_fts f JOIN chunks c ON c.id = f.rowid "
                  "WHERE chunks_fts MATCH '\"drawer of names\"' AND c.doc_id <> 'sample:welcome'"),
            3);
  EXPECT_EQ(text("SELECT v FROM meta WHERE k = 'doc_count'"), "4");

  // Capture times are set relative to the load, so a second write would shift them and change this
  // text.
  std::string stamp = text("SELECT group_concat(updated_at || '/' || captured_at) FROM documents");
  // Still 4 although nothing is written: the answer is how many samples are there, not how many
  // were added.
  EXPECT_EQ(load(), 4);
  EXPECT_EQ(text("SELECT group_concat(updated_at || '/' || captured_at) FROM documents"), stamp);
}

TEST_F(Samples, TrashedAndPurgedSamplesComeBackUnderTheirIds) {
  ASSERT_EQ(load(), 4);
  ASSERT_TRUE(document_trash(*db_, std::vector<std::string>{"sample:interview"}));
  // A trashed sample keeps its row but is not counted, which leaves 3 of 4.
  EXPECT_EQ(*samples_count(*db_), 3);
  EXPECT_EQ(load(), 4);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE id = 'sample:interview' AND deleted_at IS NULL"), 1);

  // Unlike trashing, a purge takes the note out of the archive, so the next load has to write its
  // page and 7 lines again.
  ASSERT_TRUE(purge_in_transaction(*db_, media_, std::vector<std::string>{"sample:field-notes"}));
  EXPECT_EQ(*samples_count(*db_), 3);
  EXPECT_EQ(load(), 4);
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE doc_id = 'sample:field-notes'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id = 'sample:field-notes'"), 7);
}

TEST_F(Samples, TheSourceIsSwitchedOnWithItsPermissionsOnlyWhenTheLoadWrites) {
  ASSERT_EQ(load(), 4);
  // The digits follow the column order: enabled 1, cloud_transcribe 0, cloud_answer 1,
  // cloud_narrate 0, then the name.
  EXPECT_EQ(text("SELECT enabled || cloud_transcribe || cloud_answer || cloud_narrate || display_name FROM sources "
                 "WHERE id = 'sample'"),
            "1010Sample notes");
  // Each switch is set to the opposite of what the first load left, so a load that touched the
  // source would show.
  sql("UPDATE sources SET enabled = 0, cloud_answer = 0, cloud_narrate = 1, own_server_answer = 1, "
      "display_name = 'My tour' WHERE id = 'sample'");
  // All four samples are present, so this load writes nothing and the changed switches stay.
  ASSERT_EQ(load(), 4);
  EXPECT_EQ(text("SELECT enabled || cloud_answer || cloud_narrate FROM sources WHERE id = 'sample'"), "001");

  // One trashed sample is enough to make the next load write. The new title shows whether the row
  // is restored or replaced.
  sql("UPDATE documents SET deleted_at = 1, title = 'Renamed tour' WHERE id = 'sample:welcome'");
  ASSERT_EQ(load(), 4);
  // enabled and cloud_answer are back to 1 and cloud_narrate to 0, while own_server_answer and the
  // changed name, which the load does not reset, are kept.
  EXPECT_EQ(text("SELECT enabled || cloud_transcribe || cloud_answer || cloud_narrate || own_server_answer || "
                 "display_name FROM sources WHERE id = 'sample'"),
            "10101My tour");
  // The title survives, so a trashed sample is brought back as it was and not overwritten from the
  // set.
  EXPECT_EQ(text("SELECT title FROM documents WHERE id = 'sample:welcome'"), "Renamed tour");
}

TEST(SampleSet, TheBuiltInSetReadsAndBadSetsAreRefused) {
  auto notes = parse_sample_set(sample_set_text());
  ASSERT_TRUE(notes) << notes.error().message();
  ASSERT_EQ(notes->size(), 4u);
  EXPECT_EQ((*notes)[1].segments.size(), 11u);
  EXPECT_EQ((*notes)[2].page->lines[3].text, "is in the archive, box 14");

  struct Case {
    const char* text;
    const char* error;
  };
  // Each error must contain the name of the field or type at fault. A repeated "id" is refused as
  // well, not settled by taking the last value, and a line with a start time needs an end time.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"version":1})", "notes"},
           {R"({"notes":[{"id":"a","id":"b","title":"t","modality":"text","minutesAgo":1}]})", "id"},
           {R"({"notes":[{"title":"t","modality":"text","minutesAgo":1}]})", "id"},
           {R"({"notes":[{"id":"a","title":"t","modality":"audio","minutesAgo":1,"segments":[{"tStartMs":0}]}]})",
            "tEndMs"},
           {R"([])", "object"},
       }) {
    auto r = parse_sample_set(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
  }
}

}  // namespace
}  // namespace bm::library
