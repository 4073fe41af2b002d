// Date suggestions over real page and page-date rows: windows between dated
// pages, exact days and year-less days, backwards dates, wide windows,
// uncertain lines, ranking and the limit.
#include "library/date_suggestions.h"

#include <string>

#include "search/dates.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::testing::add_doc;
using store::testing::add_source;
using store::testing::run_sql;

// Day numbers make widths plain subtraction: 20 March minus 3 March is 17.
int64_t day(int y, unsigned m, unsigned d) { return search::days_from_civil(y, m, d); }

class DateSuggestions : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "ink", "re-markable");
  }
  // A notebook with pages 1..pages.
  void notebook(const std::string& id, int pages, std::optional<int64_t> deleted = std::nullopt) {
    // The title is built from the id, so "nb" becomes "Book nb" in the expected JSON. Passing
    // `deleted` puts the notebook in the Trash.
    auto lock = db_->lock();
    add_doc(*lock, id, "ink", {.title = "Book " + id, .modality = "ink", .deleted_at = deleted});
    for (int p = 1; p <= pages; ++p)
      run_sql(*lock, "INSERT INTO pages (doc_id, page_no, image_sha, image_ext, width, height) "
                     "VALUES (?1, ?2, 'sha', 'png', 10, 10)",
              id, static_cast<int64_t>(p));
  }
  // Stores one reading of a date on one line of a page. The norm, month and day columns are
  // derived from epoch_day so they cannot disagree with it, while `text` is stored as given and
  // never parsed here. A line with two readings needs two calls, with one marked preferred.
  void dated(const std::string& id, int64_t page, int64_t line, const std::string& text,
             int64_t epoch_day, bool preferred = true, bool ambiguous = false) {
    auto lock = db_->lock();
    auto civil = search::civil_from_days(epoch_day);
    run_sql(*lock,
            "INSERT INTO page_dates (doc_id, page_no, seg_ord, text, norm, epoch_day, month, day, "
            "year_inferred, ambiguous, preferred) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10)",
            id, page, line, text, search::format_civil_date(civil), epoch_day,
            static_cast<int64_t>(civil.month), static_cast<int64_t>(civil.day), ambiguous,
            preferred);
  }
  // (doc, page) of each suggestion, in order.
  std::vector<std::string> pages_for(const std::string& query,
                                     std::optional<uint64_t> limit = std::nullopt) {
    auto got = date_suggestions(*db_, query, limit);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result. A failure is recorded here, which keeps the empty list returned afterwards from
    // passing as "no suggestions".
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& s : *got)
        out.push_back(s["docId"].get<std::string>() + ":" + std::to_string(s["pageNo"].get<int64_t>()));
    return out;
  }
};

TEST_F(DateSuggestions, PagesBetweenTwoDatedPages) {
  // Pages 1 and 5 are dated, so pages 2 to 4 lie in the window. Page 6 has no dated page after it
  // and is not suggested.
  notebook("nb", 6);
  dated("nb", 1, 0, "3 March 2026", day(2026, 3, 3));
  // If this line counted, the window would open on 1 February and the query for 2 March below
  // would find pages.
  dated("nb", 1, 4, "1 Feb 2026", day(2026, 2, 1));  // a later line does not count
  dated("nb", 5, 2, "20 March 2026", day(2026, 3, 20));

  // The date is picked out of a whole sentence; the calls below pass it bare and get the same
  // window.
  auto got = date_suggestions(*db_, "what did I write on 2026-03-10?", std::nullopt);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(json_text((*got)[0]),
            R"({"docId":"nb","title":"Book nb","sourceKind":"re-markable","pageNo":2,)"
            R"("afterText":"3 March 2026","afterPage":1,"beforeText":"20 March 2026",)"
            R"("beforePage":5,"widthDays":17,"uncertain":false})");
  EXPECT_EQ(pages_for("2026-03-10"), (std::vector<std::string>{"nb:2", "nb:3", "nb:4"}));
  EXPECT_EQ(pages_for("2026-03-03"), pages_for("2026-03-20")) << "both bounds inclusive";
  // Two empty lists would also be equal, so the size is checked as well.
  EXPECT_EQ(pages_for("2026-03-03").size(), 3u);
  EXPECT_TRUE(pages_for("2026-03-25").empty());
  EXPECT_TRUE(pages_for("2026-03-02").empty());
  EXPECT_TRUE(pages_for("the harbour ferry").empty()) << "no date, no suggestion";
  // A limit of 0 means no suggestions; it is not taken as "use the default".
  EXPECT_TRUE(pages_for("2026-03-10", 0).empty());
}

TEST_F(DateSuggestions, YearlessQueriesMatchEveryYearTheWindowSpans) {
  notebook("ye", 3, 12345);  // in the Trash, still a candidate
  // The window crosses New Year, so January 2 matches in 2026 and December 25 in 2025. December 10
  // misses in both years: in 2025 it falls before the window, in 2026 after it.
  dated("ye", 1, 0, "20 Dec 2025", day(2025, 12, 20));
  dated("ye", 3, 0, "10 Jan 2026", day(2026, 1, 10));
  EXPECT_EQ(pages_for("January 2"), (std::vector<std::string>{"ye:2"}));
  EXPECT_EQ(pages_for("December 25"), (std::vector<std::string>{"ye:2"}));
  EXPECT_TRUE(pages_for("December 10").empty());
  EXPECT_TRUE(pages_for("February 29").empty()) << "no leap day in that window";

  // 2024 has a 29 February, and it falls between 20 February and 5 March, so the query that found
  // nothing above now matches this notebook alone.
  notebook("leap", 3);
  dated("leap", 1, 0, "20 Feb 2024", day(2024, 2, 20));
  dated("leap", 3, 0, "5 Mar 2024", day(2024, 3, 5));
  EXPECT_EQ(pages_for("February 29"), (std::vector<std::string>{"leap:2"}));
}

TEST_F(DateSuggestions, BackwardsWideAndUncertainWindows) {
  notebook("bw", 3);
  // The later page carries the earlier date. 10 March lies between the two, so swapping the bounds
  // would wrongly produce a suggestion.
  dated("bw", 1, 0, "20 March", day(2026, 3, 20));
  dated("bw", 3, 0, "3 March", day(2026, 3, 3));
  notebook("wide", 3);
  // 10 March is inside this window too, so its width alone rules it out.
  dated("wide", 1, 0, "1 Jan", day(2026, 1, 1));
  dated("wide", 3, 0, "1 June", day(2026, 6, 1));
  EXPECT_TRUE(pages_for("2026-03-10").empty()) << "backwards dates and a 151-day window";

  // One line read two ways spans both days and is uncertain.
  notebook("amb", 3);
  // The preferred reading is 3 April, the other 4 March. 10 March lies outside 3 to 10 April but
  // inside 4 March to 10 April, so the match depends on the second reading. The reported width
  // still runs from the preferred one: 10 April minus 3 April is 7.
  dated("amb", 1, 0, "4/3/2026", day(2026, 4, 3), true, true);
  dated("amb", 1, 0, "4/3/2026", day(2026, 3, 4), false, true);
  dated("amb", 3, 0, "10 April", day(2026, 4, 10));
  auto got = date_suggestions(*db_, "2026-03-10", std::nullopt);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]["docId"], "amb");
  EXPECT_EQ((*got)[0]["widthDays"], 7) << "between the preferred readings";
  EXPECT_EQ((*got)[0]["uncertain"], true);
}

TEST_F(DateSuggestions, RankedByWidthThenIdThenPageAndLimited) {
  // This notebook is created before "a-same" with the same two-day width, so the tie must be
  // settled by id and not by insertion order.
  notebook("z-narrow", 3);
  dated("z-narrow", 1, 0, "9 May", day(2026, 5, 9));
  dated("z-narrow", 3, 0, "11 May", day(2026, 5, 11));
  notebook("many", 12);
  // The width here is 29 days, which ranks last but is still accepted. Pages 2 to 11 are
  // candidates, and they must sort as numbers: as text, page 10 would come before page 2.
  dated("many", 1, 0, "1 May", day(2026, 5, 1));
  dated("many", 12, 0, "30 May", day(2026, 5, 30));
  notebook("a-same", 3);
  dated("a-same", 1, 0, "9 May", day(2026, 5, 9));
  dated("a-same", 3, 0, "11 May", day(2026, 5, 11));
  EXPECT_EQ(pages_for("2026-05-10"),
            (std::vector<std::string>{"a-same:2", "z-narrow:2", "many:2", "many:3", "many:4",
                                      "many:5", "many:6", "many:7"}))
      << "eight by default";
  // One page from each narrow notebook and ten from "many" make 12, so a limit above the total
  // returns them all.
  EXPECT_EQ(pages_for("2026-05-10", 100).size(), 12u);
  EXPECT_EQ(pages_for("2026-05-10", 1), (std::vector<std::string>{"a-same:2"}));
}

}  // namespace
}  // namespace bm::library
