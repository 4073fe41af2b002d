// Page dates from a document's lines: line dates, the first-word fallback and
// the month-and-day phrase read across a page.
#include "search/page_dates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace bm::search {
namespace {

// Only the order, the page and the text are set; the other fields of the segment keep their
// defaults.
ChunkSegment line(int64_t ord, std::optional<int64_t> page, std::string text) {
  ChunkSegment s;
  s.ord = ord;
  s.page_no = page;
  s.text = std::move(text);
  return s;
}

// "page/ord text => norm" with flags: a ambiguous, p preferred, i inferred, cN.
std::vector<std::string> describe(const std::vector<PageDateRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string s = fmt::format("{}/{} {} => {}", r.page_no, r.seg_ord, r.text, r.norm);
    if (r.ambiguous) s += " a";
    if (r.preferred) s += " p";
    if (r.year_inferred) s += " i";
    // "@" marks a row that has a day number. It is missing when no year is known, as in "--01-28".
    if (r.epoch_day) s += " @";
    s += fmt::format(" c{}", r.confidence);
    out.push_back(s);
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<ChunkSegment> lines;
  std::optional<CivilDate> reference;
  std::vector<std::string> expected;
};

TEST(PageDates, RowsPerPage) {
  // Dates written without a year take theirs from here: "5/6" becomes 2026-05-06 and is flagged as
  // inferred, while "5/6/26" brings its own year and is not.
  const CivilDate ref{2026, 1, 20};
  // In these rows c0 goes with a date found in a line, c1 with the first-word fallback or the
  // phrase read across the page. "1/28" has one reading because there is no month 28; "5/6" has
  // two, and the month-first one is preferred.
  const std::vector<Case> cases = {
      {"a dated first line",
       {line(0, 1, "2026-02-03 Weekly planning"), line(1, 1, "agenda")},
       ref,
       {"1/0 2026-02-03 => 2026-02-03 p @ c0"}},
      {"first word 5/6 gives both readings",
       {line(0, 1, "5/6: standup"), line(1, 1, "notes")},
       ref,
       {"1/0 5/6 => 2026-05-06 a p i @ c1", "1/0 5/6 => 2026-06-05 a i @ c1"}},
      {"5/6 in the middle of a page whose first line failed the fallback",
       {line(0, 2, "standup"), line(1, 2, "5/6 follow-up")},
       ref,
       {}},
      {"a printed calendar page across lines",
       {line(4, 3, "FEBRUARY"), line(5, 3, "Mo"), line(6, 3, "03")},
       ref,
       {"3/4 february 3 => 2026-02-03 p i @ c1"}},
      {"decorated month and day",
       {line(0, 1, "* \u00ABMarch\u00BB - (03)")},
       ref,
       {"1/0 march 3 => 2026-03-03 p i @ c1"}},
      {"february 30 on a page gives no row",
       {line(0, 1, "February"), line(1, 1, "30th")},
       ref,
       {}},
      {"a date on any line keeps the page-text phrase away",
       {line(0, 1, "March 3 plans"), line(1, 1, "review 2026-01-05")},
       ref,
       {"1/0 March 3 => 2026-03-03 p i @ c0", "1/1 2026-01-05 => 2026-01-05 p @ c0"}},
      {"an ambiguous date gives two rows; one written twice gives one",
       {line(0, 1, "met 5/6/26 and again 5/6/26")},
       ref,
       {"1/0 5/6/26 => 2026-05-06 a p @ c0", "1/0 5/6/26 => 2026-06-05 a @ c0"}},
      {"segments without page numbers take no part",
       {line(0, std::nullopt, "2026-02-03"), line(1, std::nullopt, "5/6")},
       ref,
       {}},
      {"no reference date: no year, no day number",
       {line(0, 1, "1/28 review")},
       std::nullopt,
       {"1/0 1/28 => --01-28 p c0"}},
      {"the fallback runs once per page, on its first undated line",
       {line(0, 1, "2026-02-03"), line(1, 1, "4/7 notes"), line(2, 1, "4/8 more")},
       ref,
       {"1/0 2026-02-03 => 2026-02-03 p @ c0", "1/1 4/7 => 2026-04-07 a p i @ c1",
        "1/1 4/7 => 2026-07-04 a i @ c1"}},
  };
  // The lists are compared in order, so the preferred reading has to come before the other one.
  // The case name is printed because a failure does not stop the loop.
  for (const auto& c : cases) EXPECT_EQ(describe(page_date_rows(c.lines, c.reference)), c.expected) << c.name;
}

}  // namespace
}  // namespace bm::search
