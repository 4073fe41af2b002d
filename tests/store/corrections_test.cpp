/*
 * Checks how replace_page_segments writes converted pages as the numbered lines of a document and
 * lays the user's stored corrections over them. Both tests use one ink document, "nb", and read
 * the outcome back through list_segments, so text, position and origin are judged as a reader gets
 * them. Corrections go straight into segment_edits with SQL, each with its page, its position and
 * the machine text it was made against. The lock on the database is held from the write through
 * the reads that check it.
 */
#include "store/corrections.h"

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_source;
using testing::count_rows;
using testing::run_sql;

class Corrections : public testing::FreshArchive {
 protected:
  // The document names its source, so the source is added first. The lock ends with this function,
  // and each test body takes its own.
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "re-markable", "re-markable");
    add_doc(*lock, "nb", "re-markable", testing::DocSpec{.modality = "ink"});
  }
};

// Leaves ord unset on the lines: positions are given out by replace_page_segments, not by the
// caller.
ConvertedPage page(int64_t no, std::vector<std::string> texts) {
  ConvertedPage p{.page_no = no};
  for (auto& t : texts) p.lines.push_back(NewSegment{.page_no = no, .text = std::move(t)});
  return p;
}

std::vector<std::string> texts_of(Connection& conn) {
  std::vector<std::string> out;
  auto segments = list_segments(conn, "nb");
  // A failed read is recorded here and gives an empty list, so the caller's comparison runs on
  // without touching a missing value.
  EXPECT_TRUE(segments) << segments.error().message();
  if (!segments) return out;
  for (const auto& s : *segments) out.push_back(s.text);
  return out;
}

TEST_F(Corrections, PagesAreWrittenInStablePageOrder) {
  auto lock = db_->lock();
  // The pages arrive as 3, 1, 2, 1. Sorting by page number must be stable, so "p1c" from the
  // second page 1 follows the two lines of the first.
  auto n = replace_page_segments(*lock, "nb",
                                 {page(3, {"p3a"}), page(1, {"p1a", "p1b"}), page(2, {"p2a"}),
                                  page(1, {"p1c"})});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(texts_of(*lock), (std::vector<std::string>{"p1a", "p1b", "p1c", "p2a", "p3a"}));
  auto lines = list_segments(*lock, "nb");
  // Positions run on through the whole document and do not restart on each page: "p2a" is the
  // first line of page 2 but has ord 3.
  for (size_t i = 0; i < lines->size(); ++i) EXPECT_EQ((*lines)[i].ord, static_cast<int64_t>(i));
}

TEST_F(Corrections, AppliedOnlyWhereTheLineIsUnchanged) {
  struct Edit {
    int64_t ord;
    const char* was;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::vector<std::string> reconverted;
    std::vector<std::string> expected;
    // Counts the corrections whose position is gone or no longer reads as `was`. With edits a to A
    // and b to B over the new lines a, c, the first applies and the second is stranded, giving 1.
    int64_t stranded;
  };
  const std::vector<Case> cases = {
      {"matching line takes the user's text", {{1, "helo", "hello"}}, {"a", "helo", "c"}, {"a", "hello", "c"}, 0},
      {"changed line keeps the machine text", {{1, "helo", "hello"}}, {"a", "hallo", "c"}, {"a", "hallo", "c"}, 1},
      {"position past the last line", {{5, "x", "y"}}, {"a", "b"}, {"a", "b"}, 1},
      {"machine now reads the user's text, not `was`", {{0, "helo", "hello"}}, {"hello"}, {"hello"}, 1},
      {"one of two matches", {{0, "a", "A"}, {1, "b", "B"}}, {"a", "c"}, {"A", "c"}, 1},
      {"no corrections", {}, {"a"}, {"a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = db_->lock();
    // The cases share one document, so corrections from the case before would otherwise apply here
    // too. The lines need no such reset, as the call replaces them.
    run_sql(*lock, "DELETE FROM segment_edits");
    for (const auto& e : c.edits)
      run_sql(*lock,
              "INSERT INTO segment_edits (doc_id, page_no, ord, was, text, edited_at) "
              "VALUES ('nb', 1, ?1, ?2, ?3, 5)",
              e.ord, e.was, e.text);
    testing::LogCapture log;
    auto n = replace_page_segments(*lock, "nb", {page(1, c.reconverted)});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.reconverted.size()));
    EXPECT_EQ(texts_of(*lock), c.expected);
    auto segments = list_segments(*lock, "nb");
    ASSERT_TRUE(segments) << segments.error().message();
    for (const auto& s : *segments) {
      // With a single page, ord counts from 0 and can index the converted texts. A line is marked
      // Human exactly where its text differs from what the machine read.
      bool corrected = s.text != c.reconverted[static_cast<size_t>(s.ord)];
      EXPECT_EQ(s.origin == SegmentOrigin::Human, corrected) << s.text;
    }
    // Every correction stays stored, applied or not.
    EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM segment_edits"),
              static_cast<int64_t>(c.edits.size()));
    const std::string warning = "corrections whose line changed underneath them were kept but not applied";
    if (c.stranded == 0) {
      EXPECT_EQ(log.count(warning), 0u);
    } else {
      // One warning with the total is expected per call, not one for each stranded correction.
      EXPECT_EQ(log.count(warning + " doc=nb stranded=" + std::to_string(c.stranded)), 1u) << log.text();
    }
  }
}

}  // namespace
}  // namespace bm::store
