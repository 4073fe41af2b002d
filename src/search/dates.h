// Dates written in text: numeric forms (2026-09-03, 9/3/26, 1/28), phrases in
// words (28th of January 2026, January twenty-eighth), both readings of an
// ambiguous day/month pair, years inferred from a reference date, and the
// "date" identifiers made from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/identifier.h"
#include "search/words.h"

namespace bm::search {

// A proleptic Gregorian calendar date.
struct CivilDate {
  int32_t year = 1970;
  uint8_t month = 1;
  uint8_t day = 1;
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 (negative before it), and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t days);

bool is_leap_year(int64_t year);
// 28..31; 0 for a month outside 1..12.
unsigned month_length(int64_t year, unsigned month);

// The local calendar date of a Unix time in milliseconds, with the local UTC
// offset captured at start.
CivilDate local_calendar_date(int64_t unix_ms);
// The same when the date lies in the years -9999..9999, else nothing.
std::optional<CivilDate> local_calendar_date_in_range(int64_t unix_ms);
// "YYYY-MM-DD".
std::string format_civil_date(const CivilDate& date);

// One possible meaning of a written date.
struct DateReading {
  std::optional<int32_t> year;  // present when written
  bool ambiguous = false;       // the written form has a second, different reading
  bool preferred = true;        // the month-first reading of a pair, or the only one
  uint8_t month = 0;
  uint8_t day = 0;
  bool operator==(const DateReading&) const = default;
};

// A reading once its year is settled.
struct DateFields {
  bool year_known = false;
  int32_t year = 0;
  bool year_inferred = false;
  std::optional<int64_t> epoch_day;
  bool ambiguous = false;
  bool preferred = true;
  uint8_t month = 0;
  uint8_t day = 0;
  bool operator==(const DateFields&) const = default;
};

// A date phrase found among words: bytes [begin, end) of the text.
struct ProseDate {
  size_t begin = 0;
  size_t end = 0;
  DateReading reading;
};

// A month word ("jan", "january", ... "sept" ...), ASCII case ignored and
// trailing full stops removed.
std::optional<uint8_t> month_from_word(std::string_view word);
// An ordinal word ("first".."twentieth", "thirtieth"), else a number word.
std::optional<uint32_t> ordinal_or_number_word(std::string_view word);
// A day (1..31) written in digits or words starting at words[at]: the day and
// how many words it used. Words are given normalised.
struct DayPhrase {
  uint8_t day = 0;
  size_t words = 0;
};
std::optional<DayPhrase> day_phrase(const std::vector<std::string>& words, size_t at);
// Four ASCII digits from 1900 to 2999.
std::optional<int32_t> year_word(std::string_view word);

std::vector<DateReading> numeric_date_readings(std::string_view token);
std::vector<DateReading> day_month_readings(uint32_t a, uint32_t b);
std::vector<ProseDate> prose_date_candidates(const std::vector<Word>& words);
// The same with the words already normalised (normalize_words).
std::vector<ProseDate> prose_date_candidates(const std::vector<Word>& words,
                                             const std::vector<std::string>& normalized);
DateFields date_fields(const DateReading& reading, const std::optional<CivilDate>& reference);
// "YYYY-MM-DD" when the year is known, else "--MM-DD".
std::string date_norm(const DateFields& fields);
// One "date" identifier per reading, in reading order, all with the given text.
std::vector<Identifier> build_date_identifiers(std::string_view text,
                                               const std::vector<DateReading>& readings,
                                               const std::optional<CivilDate>& reference);

}  // namespace bm::search
