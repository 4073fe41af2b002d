// Dates in tokens and in words: readings, ambiguity, year inference, norms.
#include "search/dates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace bm::search {
namespace {

// "norm" plus flags: a = ambiguous, p = preferred, i = year inferred, and the
// day number when there is one.
std::vector<std::string> describe(const std::vector<Identifier>& ids) {
  // Flags are appended in a fixed order, a, p, i, then the day number, and the identifiers keep
  // the order they came in. An expected string must follow the same order, as in "2026-01-28 p i
  // @...".
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string s = id.norm;
    if (id.ambiguous) s += " a";
    if (id.preferred) s += " p";
    if (id.year_inferred) s += " i";
    // This asks whether a day number is present, not whether it is nonzero: 1970-01-01 prints
    // "@0", while 2025-02-29 prints no "@" at all.
    if (id.epoch_day) s += fmt::format(" @{}", *id.epoch_day);
    out.push_back(s);
  }
  return out;
}

// Runs both stages on one token: the readings its spelling allows, then the identifiers built from
// them. Without ref, a token lacking a year keeps the "--MM-DD" form.
std::vector<std::string> numeric(std::string_view token, std::optional<CivilDate> ref = {}) {
  return describe(build_date_identifiers(token, numeric_date_readings(token), ref));
}

// An empty ref means no reference date to infer a year from; an empty expected list means the
// token must give no identifier.
struct NumericCase {
  std::string token;
  std::optional<CivilDate> ref;
  std::vector<std::string> expected;
};

// Lists are compared in order, so for 5/6/26 the preferred month-first reading must come before
// the day-first one. 13/6/26 has a single reading because 13 is no month, and 5/5/26 is not
// ambiguous because both readings name the same day.
TEST(NumericDates, ReadingsOfTheWrittenForms) {
  const int64_t d20260903 = days_from_civil(2026, 9, 3);
  // Most day numbers here come from days_from_civil itself, so the literal 0, -1 and 11017 are
  // what tie the count to 1970-01-01. Inference picks the nearest year: seen from 2026-12-31, 1/28
  // is 28 days ahead in 2027 but 337 days back in 2026.
  const std::vector<NumericCase> cases = {
      {"2026-09-03", {}, {fmt::format("2026-09-03 p @{}", d20260903)}},
      {"2026/09/03", {}, {fmt::format("2026-09-03 p @{}", d20260903)}},
      {"2026.09.03", {}, {fmt::format("2026-09-03 p @{}", d20260903)}},
      {"1970-01-01", {}, {"1970-01-01 p @0"}},
      {"1969-12-31", {}, {"1969-12-31 p @-1"}},
      {"2000-03-01", {}, {"2000-03-01 p @11017"}},
      {"2026-02-30", {}, {}},
      {"2026-13-01", {}, {}},
      {"2026-09/03", {}, {}},
      {"5/6/26", {}, {fmt::format("2026-05-06 a p @{}", days_from_civil(2026, 5, 6)),
                      fmt::format("2026-06-05 a @{}", days_from_civil(2026, 6, 5))}},
      {"13/6/26", {}, {fmt::format("2026-06-13 p @{}", days_from_civil(2026, 6, 13))}},
      {"5/5/26", {}, {fmt::format("2026-05-05 p @{}", days_from_civil(2026, 5, 5))}},
      {"3/13/69", {}, {fmt::format("1969-03-13 p @{}", days_from_civil(1969, 3, 13))}},
      {"3/13/68", {}, {fmt::format("2068-03-13 p @{}", days_from_civil(2068, 3, 13))}},
      {"03/13/2026", {}, {fmt::format("2026-03-13 p @{}", days_from_civil(2026, 3, 13))}},
      {"3-13-26", {}, {fmt::format("2026-03-13 p @{}", days_from_civil(2026, 3, 13))}},
      {"3/13/126", {}, {}},
      {"05.06.2026", {}, {}},
      // A written 29 February in a year without one keeps its norm, no day number.
      {"2/29/25", {}, {"2025-02-29 p"}},
      {"1/28", {}, {"--01-28 p"}},
      {"1/28", CivilDate{2026, 2, 1}, {fmt::format("2026-01-28 p i @{}", days_from_civil(2026, 1, 28))}},
      {"1/28", CivilDate{2026, 12, 31}, {fmt::format("2027-01-28 p i @{}", days_from_civil(2027, 1, 28))}},
      {"5/6", {}, {}},
      {"1/13", CivilDate{2025, 12, 15}, {fmt::format("2026-01-13 p i @{}", days_from_civil(2026, 1, 13))}},
      {"12/20", CivilDate{2025, 12, 15}, {fmt::format("2025-12-20 p i @{}", days_from_civil(2025, 12, 20))}},
      {"12/20", CivilDate{2026, 1, 15}, {fmt::format("2025-12-20 p i @{}", days_from_civil(2025, 12, 20))}},
      {"2/29", CivilDate{2026, 6, 1}, {"--02-29 p"}},
      {"2/29", CivilDate{2024, 6, 1}, {fmt::format("2024-02-29 p i @{}", days_from_civil(2024, 2, 29))}},
      {"2026", {}, {}},
      {"12345-1-1", {}, {}},
      {"/", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(numeric(c.token, c.ref), c.expected) << c.token;
}

TEST(NumericDates, BothReadingsOfThreeAndFourWithTheTwoDigitYearRule) {
  // 3/4/69 is in 1969 and 3/4/68 in 2068, each with both readings.
  auto r69 = numeric_date_readings("3/4/69");
  // ASSERT rather than EXPECT, so a short result ends the test before the indexing below reads
  // past its end.
  ASSERT_EQ(r69.size(), 2u);
  // The last two values are month and day: the first entry is 4 March, the second 3 April.
  EXPECT_EQ(r69[0], (DateReading{1969, true, true, 3, 4}));
  EXPECT_EQ(r69[1], (DateReading{1969, true, false, 4, 3}));
  auto r68 = numeric_date_readings("3/4/68");
  ASSERT_EQ(r68.size(), 2u);
  EXPECT_EQ(r68[0].year, 2068);
}

TEST(NumericDates, InferenceTieTakesTheEarlierYear) {
  // 2023-07-02 and 2024-07-02 lie 366 days apart (29 February between them),
  // so 2024-01-01 is 183 days from each.
  CivilDate reference{2024, 1, 1};
  int64_t ref_day = days_from_civil(2024, 1, 1);
  // Guards the premise of the test: if the two gaps differed, the check below would only show that
  // the nearer year wins.
  ASSERT_EQ(ref_day - days_from_civil(2023, 7, 2), days_from_civil(2024, 7, 2) - ref_day);
  DateFields tie = date_fields(DateReading{std::nullopt, false, true, 7, 2}, reference);
  EXPECT_EQ(tie.year, 2023);
  EXPECT_TRUE(tie.year_inferred);
  // One day earlier breaks the tie: 1 July 2024 is 182 days away and 1 July 2023 is 184.
  DateFields nearer = date_fields(DateReading{std::nullopt, false, true, 7, 1}, reference);
  EXPECT_EQ(nearer.year, 2024);
}

// Each expected string pairs the exact slice of the text with its norm, so a wrong phrase boundary
// fails even when the date is right.
struct ProseCase {
  std::string text;
  std::vector<std::string> expected;  // "text => norm"
};

TEST(ProseDates, PhrasesInWords) {
  // A written year decides 29 February here: 2025 yields nothing, 2024 is accepted, and no year
  // leaves "--02-29". This is stricter than the numeric form, where 2/29/25 keeps its norm.
  const std::vector<ProseCase> cases = {
      {"January 28", {"January 28 => --01-28"}},
      {"on Jan. 28th, 2026 we met", {"Jan. 28th, 2026 => 2026-01-28"}},
      {"28 January", {"28 January => --01-28"}},
      {"28th of January 2026", {"28th of January 2026 => 2026-01-28"}},
      {"the twenty-eighth of January", {"twenty-eighth of January => --01-28"}},
      {"January twenty eighth", {"January twenty eighth => --01-28"}},
      {"March thirty-one", {"March thirty-one => --03-31"}},
      {"the second of May and the third of June",
       {"second of May => --05-02", "third of June => --06-03"}},
      {"SEPT 3rd", {"SEPT 3rd => --09-03"}},
      {"January", {}},
      {"28", {}},
      {"February 30", {}},
      {"April thirty-one", {}},
      {"May forty two", {}},
      {"February 29", {"February 29 => --02-29"}},
      {"February 29 2025", {}},
      {"February 29 2024", {"February 29 2024 => 2024-02-29"}},
      // 1850 is no year word: the phrase stops before it.
      {"January 28 1850", {"January 28 => --01-28"}},
      {"January 128", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : prose_date_candidates(split_words(c.text))) {
      // No reference date is passed, so a phrase without a year must stay "--MM-DD" instead of
      // gaining an inferred one.
      DateFields f = date_fields(p.reading, std::nullopt);
      // The end offset is exclusive, hence the subtraction for the length substr wants.
      got.push_back(fmt::format("{} => {}", c.text.substr(p.begin, p.end - p.begin), date_norm(f)));
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(DateWords, NormalisationAndDayPhrases) {
  EXPECT_EQ(normalize_word("(Jan.)"), "jan");
  EXPECT_EQ(normalize_word("\"Twenty-Eighth,\""), "twenty-eighth");
  EXPECT_EQ(normalize_word("..."), "");
  // The input is "été" in UTF-8; the accented letters at the edges are stripped like punctuation,
  // leaving the bare "t".
  EXPECT_EQ(normalize_word("\xC3\xA9t\xC3\xA9"), "t");

  // The second argument below is an index into this list; 7 is one past its end and must give no
  // day.
  std::vector<std::string> words = {"twenty", "eighth", "3rd", "31st", "32", "thirty", "oh"};
  EXPECT_EQ(day_phrase(words, 0)->day, 28);
  // The count tells how many words the day took up: "twenty eighth" is two.
  EXPECT_EQ(day_phrase(words, 0)->words, 2u);
  EXPECT_EQ(day_phrase(words, 2)->day, 3);
  EXPECT_EQ(day_phrase(words, 3)->day, 31);
  EXPECT_FALSE(day_phrase(words, 4));
  EXPECT_EQ(day_phrase(words, 5)->day, 30);  // "thirty" then "oh" = 30 + 0
  EXPECT_FALSE(day_phrase(words, 6));         // zero is no day
  EXPECT_FALSE(day_phrase(words, 7));
  // 1900 is the first year accepted, which is why "January 28 1850" above ends before its last
  // word.
  EXPECT_EQ(year_word("1900"), 1900);
  EXPECT_FALSE(year_word("1899"));
  EXPECT_FALSE(year_word("3000"));
}

TEST(LocalDates, CalendarArithmeticRoundTrips) {
  // The values include days before the epoch and both sides of a leap day: 11016 is 29 February
  // 2000 and 11017 is 1 March.
  for (int64_t d : {-719468LL, -1LL, 0LL, 11016LL, 11017LL, 20000LL, 2932896LL}) {
    CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  // The round trip would still pass if both conversions were off by the same amount; this fixes
  // day 0 to a known date.
  EXPECT_EQ(format_civil_date(civil_from_days(0)), "1970-01-01");
  EXPECT_FALSE(local_calendar_date_in_range(INT64_MAX));
  EXPECT_FALSE(local_calendar_date_in_range(INT64_MIN));
  EXPECT_TRUE(local_calendar_date_in_range(0));
}

}  // namespace
}  // namespace bm::search
