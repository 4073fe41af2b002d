// The day overview's window and counts, the resume order and sentence, and
// the two resume writers, on a real archive.
#include "library/overview.h"

#include <string>

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::testing::add_doc;
using store::testing::add_source;
using store::testing::count_rows;
using store::testing::DocSpec;
using store::testing::run_sql;

// The day runs from kStart up to but not including kEnd, and the gaps are wide enough for offsets
// of a few milliseconds to stay on their side of a boundary.
constexpr int64_t kStart = 1'000'000;
constexpr int64_t kNoon = 1'500'000;
constexpr int64_t kEnd = 2'000'000;

class Overview : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
    add_source(*lock, "ink", "re-markable");
  }
  void doc(const std::string& id, DocSpec spec, const std::string& source = "rec") {
    auto lock = db_->lock();
    add_doc(*lock, id, source, spec);
  }
  // A line with a start time.
  int64_t line(const std::string& doc_id, int64_t ord, std::optional<int64_t> start,
               const std::string& text) {
    auto lock = db_->lock();
    run_sql(*lock, "INSERT INTO segments (doc_id, ord, t_start_ms, text) VALUES (?1, ?2, ?3, ?4)",
            doc_id, ord, start, text);
    // Read under the same lock as the insert, so the id is that of this line.
    return lock->last_insert_rowid();
  }
  // A failed call is reported and answered with a null Json, since ASSERT cannot be used in a
  // function that returns a value.
  Json state(std::optional<uint64_t> limit = std::nullopt, int64_t noon = kNoon) {
    auto s = overview_state(*db_, {kStart, noon, kEnd, limit});
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Json();
  }
  void open(const std::string& id, int64_t at) {
    ASSERT_TRUE(resume_mark(*db_, id, at));
  }
  // Position and line are each optional; one left out keeps what is already stored for the note.
  void play(const std::string& id, std::optional<int64_t> pos, std::optional<int64_t> seg,
            int64_t at) {
    ASSERT_TRUE(resume_position(*db_, id, pos, seg, at));
  }
};

TEST_F(Overview, TheDayWindowAndItsCounts) {
  // With no rows to add up, an SQL sum gives null, so the empty archive is where a count could
  // come out as null instead of 0.
  Json empty = state();
  EXPECT_TRUE(empty["arrivedToday"].empty());
  for (const char* k : {"arrivedCount", "arrivedBeforeNoon", "arrivedAudio", "arrivedNoTranscript",
                        "arriving", "transcribing", "failed", "noTranscript"})
    EXPECT_EQ(empty[k], 0) << k << " is never null";
  EXPECT_TRUE(empty["resume"].is_null());

  // These three documents sit on the edges: the start itself counts, one millisecond earlier does
  // not, and the end belongs to the next day.
  doc("at-start", {.created_at = kStart});
  doc("before-start", {.created_at = kStart - 1});
  doc("at-end", {.status = "pending", .created_at = kEnd});
  doc("noon", {.status = "failed", .created_at = kNoon});
  doc("morning-ink", {.modality = "ink", .status = "queued", .created_at = kStart + 10}, "ink");
  doc("trashed", {.status = "pending", .created_at = kStart + 20, .deleted_at = 5});
  doc("old-fetching", {.status = "fetching", .created_at = 10});
  // Ready notes that do not lack a transcript, and a trashed blank one.
  doc("typed", {.modality = "text", .created_at = kStart + 30});
  doc("spoken", {.created_at = 20});
  line("spoken", 0, 0, "a line");
  doc("trashed-blank", {.created_at = kStart + 40, .deleted_at = 5});

  Json s = state();
  std::vector<std::string> ids;
  for (const auto& r : s["arrivedToday"]) ids.push_back(r["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"noon", "typed", "morning-ink", "at-start"}))
      << "newest arrival first; the end is the next day's";
  EXPECT_EQ(s["arrivedToday"][0].size(), 12u) << "library rows";
  EXPECT_EQ(s["arrivedCount"], 4);
  // "at-start", "morning-ink" and "typed" come before noon; the document created exactly at kNoon
  // does not count.
  EXPECT_EQ(s["arrivedBeforeNoon"], 3);
  EXPECT_EQ(s["arrivedAudio"], 2);
  // The audio notes without lines are ready and blank; the ink one is queued.
  EXPECT_EQ(s["arrivedNoTranscript"], 1);
  EXPECT_EQ(s["arriving"], 2) << "pending and fetching of any day, not the trashed one";
  EXPECT_EQ(s["transcribing"], 1);
  EXPECT_EQ(s["failed"], 1);
  // This count is not limited to the day: it takes "at-start" and also "before-start". "spoken"
  // has a line, "typed" is text, and the trashed one is left out.
  EXPECT_EQ(s["noTranscript"], 2);

  EXPECT_EQ(state(std::nullopt, kStart)["arrivedBeforeNoon"], 0);
  // A noon past the end still counts only the day's four arrivals. "at-end" is earlier than this
  // noon but lies outside the window.
  EXPECT_EQ(state(std::nullopt, kEnd + 5)["arrivedBeforeNoon"], 4);
  // The limit shortens the list and leaves the counts alone.
  Json none = state(0);
  EXPECT_TRUE(none["arrivedToday"].empty());
  EXPECT_EQ(none["arrivedCount"], 4);
  EXPECT_EQ(state(1)["arrivedToday"].size(), 1u);
}

TEST_F(Overview, ResumeOrderAndTheTrash) {
  doc("a", {.title = "A"});
  doc("b", {.title = "B"});
  doc("c", {.title = "C"});
  open("a", 100);
  open("b", 100);
  EXPECT_EQ(state()["resume"]["docId"], "b") << "equal times: the larger id";
  // "c" has never been opened, so it is ranked by the time it was played, 50, behind the two
  // opened at 100.
  play("c", 5, std::nullopt, 50);
  EXPECT_EQ(state()["resume"]["docId"], "b") << "playing without opening starts at its own time";
  // "a" was played at 200 but still ranks by its opening at 100, so the tie with "b" stands.
  play("a", 7, std::nullopt, 200);
  EXPECT_EQ(state()["resume"]["docId"], "b") << "a position never moves a note forward";
  open("c", 300);
  Json r = state()["resume"];
  EXPECT_EQ(json_text(r),
            R"({"docId":"c","title":"C","preview":null,"sourceKind":"recorder","modality":"audio",)"
            R"("durationMs":null,"positionMs":5,"segmentId":null,"sentence":null,"openedAt":300})")
      << "marking keeps the stored position";
  {
    auto lock = db_->lock();
    run_sql(*lock, "UPDATE documents SET deleted_at = 1 WHERE id = 'c'");
  }
  EXPECT_EQ(state()["resume"]["docId"], "b") << "a trashed note keeps its row but is passed over";
  auto lock = db_->lock();
  // All three rows remain, that of the trashed "c" included.
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM resume_points"), 3);
}

TEST_F(Overview, TheSentenceUnderThePlayhead) {
  doc("n", {.title = "N"});
  doc("other", {.title = "O"});
  line("n", 0, 0, "  first words  ");
  int64_t second = line("n", 1, 4000, "second line");
  int64_t foreign = line("other", 0, 0, "not this note");
  auto sentence = [&] { return state()["resume"]["sentence"]; };

  // The sentence comes from the last line starting at or before the position: 0 picks the line at
  // 0, and 4500 below picks the one at 4000.
  play("n", 0, std::nullopt, 10);
  EXPECT_EQ(sentence(), "first words") << "a line starting at the position, trimmed";
  play("n", 4500, std::nullopt, 11);
  EXPECT_EQ(sentence(), "second line");
  {
    auto lock = db_->lock();
    // Clearing the table keeps the position and line stored by earlier calls from influencing the
    // next case.
    run_sql(*lock, "DELETE FROM resume_points");
  }
  // No line starts at or before -5, so the sentence has to come from the stored line id.
  play("n", -5, second, 12);
  EXPECT_EQ(sentence(), "second line") << "before the first line: the stored line";
  {
    auto lock = db_->lock();
    run_sql(*lock, "DELETE FROM resume_points");
  }
  play("n", -5, foreign, 13);
  EXPECT_TRUE(sentence().is_null()) << "a line of another note supplies nothing";
  play("n", std::nullopt, std::nullopt, 14);
  EXPECT_EQ(state()["resume"]["positionMs"], -5) << "null keeps the stored position";
  EXPECT_EQ(state()["resume"]["segmentId"], foreign);

  // Trimming comes before cutting, so the two leading spaces use up none of the 240 characters:
  // 230 x and 10 é remain. An é takes two bytes in UTF-8, so a cut by bytes would give a shorter
  // result.
  std::string long_line = "  " + std::string(230, 'x') + "ééééééééééééééééé";
  EXPECT_EQ(resume_sentence(long_line), std::string(230, 'x') + "éééééééééé")
      << "cut to 240 whole characters";
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks.
  EXPECT_EQ(resume_sentence(" \u3000 "), "");
}

TEST_F(Overview, WritesForAMissingNoteAreRefused) {
  auto mark = resume_mark(*db_, "nope", 1);
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().message(), "database: FOREIGN KEY constraint failed");
  // Recording a position is refused for an unknown note too, and the count below shows that
  // neither writer left a row.
  EXPECT_FALSE(resume_position(*db_, "nope", 1, 1, 1));
  auto lock = db_->lock();
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM resume_points"), 0);
}

}  // namespace
}  // namespace bm::library
