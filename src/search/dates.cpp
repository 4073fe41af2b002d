// Reading dates from tokens and word phrases, and settling their years.
#include "search/dates.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"

namespace bm::search {

namespace {

// Reads calendar dates out of text and turns them into identifiers. numeric_date_readings takes a
// single token such as 3/4/24, while prose_date_candidates walks the words of a text for a month
// beside a day; both produce DateReading values, in which the year may be missing.
// build_date_identifiers passes each reading through date_fields, which settles the year against
// an optional reference date, and date_norm, which writes the normal form. The day-number
// functions underneath serve both the distance between dates and the conversion of timestamps to
// local dates.
constexpr std::array<std::pair<std::string_view, uint8_t>, 24> kMonthWords = {{
    {"jan", 1},  {"january", 1},  {"feb", 2},       {"february", 2}, {"mar", 3},
    {"march", 3}, {"apr", 4},     {"april", 4},     {"may", 5},      {"jun", 6},
    {"june", 6}, {"jul", 7},      {"july", 7},      {"aug", 8},      {"august", 8},
    {"sep", 9},  {"sept", 9},     {"september", 9}, {"oct", 10},     {"october", 10},
    {"nov", 11}, {"november", 11}, {"dec", 12},     {"december", 12},
}};

// Compound ordinals such as "twenty-first" are not listed, because day_phrase builds them from a
// tens word and a unit.
constexpr std::array<std::pair<std::string_view, uint32_t>, 21> kOrdinalWords = {{
    {"first", 1},        {"second", 2},      {"third", 3},       {"fourth", 4},
    {"fifth", 5},        {"sixth", 6},       {"seventh", 7},     {"eighth", 8},
    {"ninth", 9},        {"tenth", 10},      {"eleventh", 11},   {"twelfth", 12},
    {"thirteenth", 13},  {"fourteenth", 14}, {"fifteenth", 15},  {"sixteenth", 16},
    {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}, {"twentieth", 20},
    {"thirtieth", 30},
}};

// The year whose calendar checks a day when none is written: it has 29 February.
constexpr int32_t kCheckYear = 2024;
constexpr int64_t kMsPerDay = 86'400'000;

bool all_digits(std::string_view s) { return all_ascii_digits(s); }
// Callers pass at most four digits.
uint32_t digits_value(std::string_view s) { return static_cast<uint32_t>(ascii_digits_value(s)); }

// A month outside 1 to 12 has length 0, so no day passes for it.
bool valid_day(int64_t year, uint32_t month, uint32_t day) {
  return day >= 1 && day <= month_length(year, month);
}

// The century turns between 68 and 69: 68 gives 2068, 69 gives 1969.
int32_t two_digit_year(uint32_t yy) { return yy <= 68 ? 2000 + static_cast<int32_t>(yy) : 1900 + static_cast<int32_t>(yy); }

// Gives at least one part, and keeps the empty ones between adjacent separators or after a
// trailing one.
std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool is_day_suffix(std::string_view s) { return s == "st" || s == "nd" || s == "rd" || s == "th"; }

}  // namespace

// Days since 1970-01-01 in the Gregorian calendar, negative before it. The year is counted from
// March, so a leap day comes last and does not shift the other months. The month and day must
// already be valid; nothing here checks them.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: for April, (153 * 1 + 2) / 5 =
  // 31, the length of March.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so that
  // 1970-01-01 comes out as 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, through the same 400-year eras and years that begin in March.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return CivilDate{static_cast<int32_t>(y + (m <= 2)), static_cast<uint8_t>(m),
                   static_cast<uint8_t>(d)};
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_length(int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kLengths = {31, 28, 31, 30, 31, 30,
                                                        31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[month - 1];
}

CivilDate local_calendar_date(int64_t unix_ms) {
  // The sum is made in 128 bits because adding the offset to a timestamp near either end of the
  // 64-bit range would overflow.
  __int128 ms = static_cast<__int128>(unix_ms) +
                static_cast<__int128>(local_utc_offset().total_seconds()) * 1000;
  __int128 days = ms / kMsPerDay;
  // Division rounds toward zero, but a moment before 1970 belongs to the day below: with no
  // offset, -1 ms is day -1, 1969-12-31.
  if (ms % kMsPerDay < 0) --days;
  return civil_from_days(static_cast<int64_t>(days));
}

std::optional<CivilDate> local_calendar_date_in_range(int64_t unix_ms) {
  // Any 64-bit millisecond value lands within a few hundred million years, so
  // the calendar arithmetic itself never overflows.
  CivilDate d = local_calendar_date(unix_ms);
  if (d.year < -9999 || d.year > 9999) return std::nullopt;
  return d;
}

std::string format_civil_date(const CivilDate& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::optional<uint8_t> month_from_word(std::string_view word) {
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  // Nine letters are the length of "september", the longest entry, and also the size of the buffer
  // below.
  if (word.empty() || word.size() > 9) return std::nullopt;
  // Lowered on the stack: every word of every indexed text is tried.
  char lowered[9];
  for (size_t i = 0; i < word.size(); ++i)
    lowered[i] = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
  return look_up_word(kMonthWords, std::string_view(lowered, word.size()));
}

std::optional<uint32_t> ordinal_or_number_word(std::string_view word) {
  if (auto v = look_up_word(kOrdinalWords, word)) return v;
  return number_word(word);
}

// Reads a day of the month from one or two words starting at the given index and reports how many
// it used, so the caller can go on behind them. A number outside 1 to 31 gives nothing.
std::optional<DayPhrase> day_phrase(const std::vector<std::string>& words, size_t at) {
  if (at >= words.size()) return std::nullopt;
  const std::string& w = words[at];
  auto in_range = [](uint32_t day, size_t used) -> std::optional<DayPhrase> {
    if (day < 1 || day > 31) return std::nullopt;
    return DayPhrase{static_cast<uint8_t>(day), used};
  };
  // Digits, with an optional day suffix.
  size_t digits = 0;
  while (digits < w.size() && digits < 3 && w[digits] >= '0' && w[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 2) {
    std::string_view rest = std::string_view(w).substr(digits);
    if (rest.empty() || is_day_suffix(rest)) return in_range(digits_value(w.substr(0, digits)), 1);
    return std::nullopt;
  }
  // The count stops at three, so this turns away every longer number too, such as the year 2024.
  if (digits > 0) return std::nullopt;
  // twenty-eighth, thirty-one
  if (size_t hyphen = w.find('-'); hyphen != std::string::npos) {
    if (w.find('-', hyphen + 1) != std::string::npos) return std::nullopt;
    auto tens = tens_word(std::string_view(w).substr(0, hyphen));
    auto unit = ordinal_or_number_word(std::string_view(w).substr(hyphen + 1));
    if (tens && unit) return in_range(*tens + *unit, 1);
    return std::nullopt;
  }
  // A tens word may take the next word with it: "twenty first" is 21 and uses two words. Once they
  // are joined there is no way back to the tens alone, so "thirty five" gives nothing rather than
  // 30.
  if (auto tens = tens_word(w)) {
    if (at + 1 < words.size())
      if (auto unit = ordinal_or_number_word(words[at + 1])) return in_range(*tens + *unit, 2);
    return in_range(*tens, 1);
  }
  if (auto v = ordinal_or_number_word(w)) return in_range(*v, 1);
  return std::nullopt;
}

// The range keeps other four-digit numbers, such as 1030, from being taken as the year behind a
// day and month.
std::optional<int32_t> year_word(std::string_view word) {
  if (word.size() != 4 || !all_digits(word)) return std::nullopt;
  uint32_t v = digits_value(word);
  if (v < 1900 || v > 2999) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Tries both orders of two numbers. 3 and 4 give 4 March, preferred, and 3 April, both marked
// ambiguous; 25 and 12 give only 25 December; 5 and 5 give one plain reading. The narrowing casts
// can only distort a reading that failed its check and is not returned.
std::vector<DateReading> day_month_readings(uint32_t a, uint32_t b) {
  bool month_first = a >= 1 && a <= 12 && valid_day(kCheckYear, a, b);
  bool day_first = b >= 1 && b <= 12 && valid_day(kCheckYear, b, a);
  DateReading mf{std::nullopt, false, true, static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
  DateReading df{std::nullopt, false, true, static_cast<uint8_t>(b), static_cast<uint8_t>(a)};
  if (month_first && day_first && a != b) {
    mf.ambiguous = df.ambiguous = true;
    df.preferred = false;
    return {mf, df};
  }
  if (month_first) return {mf};
  if (day_first) return {df};
  return {};
}

std::vector<DateReading> numeric_date_readings(std::string_view token) {
  size_t at = token.find_first_of("-/.");
  if (at == std::string_view::npos) return {};
  char sep = token[at];
  for (char c : token)
    if ((c == '-' || c == '/' || c == '.') && c != sep) return {};
  auto parts = split_at(token, sep);
  if (parts.size() != 2 && parts.size() != 3) return {};
  for (auto p : parts)
    if (p.size() > 4 || !all_digits(p)) return {};

  if (parts.size() == 3 && parts[0].size() == 4) {
    int32_t year = static_cast<int32_t>(digits_value(parts[0]));
    uint32_t month = digits_value(parts[1]);
    uint32_t day = digits_value(parts[2]);
    if (month < 1 || month > 12 || !valid_day(year, month, day)) return {};
    return {DateReading{year, false, true, static_cast<uint8_t>(month), static_cast<uint8_t>(day)}};
  }
  if (parts.size() == 3 && parts[0].size() <= 2) {
    // Dots are accepted only with a four-digit year in front: 2024.03.05 is a date, 5.3.24 is not.
    if (sep == '.') return {};
    if (parts[2].size() != 2 && parts[2].size() != 4) return {};
    uint32_t y = digits_value(parts[2]);
    int32_t year = parts[2].size() == 2 ? two_digit_year(y) : static_cast<int32_t>(y);
    auto readings = day_month_readings(digits_value(parts[0]), digits_value(parts[1]));
    for (auto& r : readings) r.year = year;
    return readings;
  }
  if (parts.size() == 2 && sep == '/' && parts[0].size() <= 2 && parts[1].size() <= 2) {
    uint32_t a = digits_value(parts[0]);
    uint32_t b = digits_value(parts[1]);
    // Without a year, one number must be too large for a month: 3/14 and 14/3 both read as 14
    // March, while 3/4 gives nothing.
    if (a <= 12 && b <= 12) return {};
    return day_month_readings(a, b);
  }
  return {};
}

std::vector<ProseDate> prose_date_candidates(const std::vector<Word>& words) {
  return prose_date_candidates(words, normalize_words(words));
}

// norm must hold one entry for each word in the same order, because an index found in norm picks
// the byte positions out of words.
std::vector<ProseDate> prose_date_candidates(const std::vector<Word>& words,
                                             const std::vector<std::string>& norm) {
  std::vector<ProseDate> found;
  // Every phrase names a month: a text without a month word (most of them)
  // is left before a day is looked for at every word.
  if (std::ranges::none_of(norm, [](const std::string& w) { return month_from_word(w).has_value(); }))
    return found;
  size_t i = 0;
  while (i < norm.size()) {
    std::optional<uint8_t> month;
    std::optional<DayPhrase> day;
    size_t next = i;  // the word after what the phrase used so far
    // Month first ("March 5th") is tried before day first ("5th of March"). The verb "may" also
    // counts as a month here, and is dropped unless a day stands beside it.
    if ((month = month_from_word(norm[i]))) {
      day = day_phrase(norm, i + 1);
      if (day) next = i + 1 + day->words;
    } else if ((day = day_phrase(norm, i))) {
      next = i + day->words;
      if (next < norm.size() && norm[next] == "of") ++next;
      if (next < norm.size() && (month = month_from_word(norm[next])))
        ++next;
      else
        month.reset();
    }
    if (!month || !day) {
      ++i;
      continue;
    }
    std::optional<int32_t> year;
    if (next < norm.size() && (year = year_word(norm[next]))) ++next;
    // A written year decides about 29 February: with 2023 the phrase is dropped, and without a
    // year it is kept for date_fields to settle.
    if (!valid_day(year.value_or(kCheckYear), *month, day->day)) {
      ++i;
      continue;
    }
    found.push_back(ProseDate{words[i].begin, words[next - 1].end,
                              DateReading{year, false, true, *month, day->day}});
    // Continues behind the whole phrase, so no word serves two dates.
    i = next;
  }
  return found;
}

DateFields date_fields(const DateReading& r, const std::optional<CivilDate>& reference) {
  DateFields f;
  f.ambiguous = r.ambiguous;
  f.preferred = r.preferred;
  f.month = r.month;
  f.day = r.day;
  if (r.year) {
    f.year_known = true;
    f.year = *r.year;
    // A numeric date can arrive with a day its year lacks, since day_month_readings checks against
    // a leap year: 2/29/23 keeps its year, month and day but gets no epoch day.
    if (*r.year >= -9999 && *r.year <= 9999 && valid_day(*r.year, r.month, r.day))
      f.epoch_day = days_from_civil(*r.year, r.month, r.day);
    return f;
  }
  // Picks the year that puts the day nearest to the reference. For 28 December and a reference of
  // 2024-01-10, 2023 is 13 days away and 2024 is 353, so 2023 is taken and marked as inferred.
  if (reference && r.month >= 1 && r.month <= 12) {
    int64_t ref_day = days_from_civil(reference->year, reference->month, reference->day);
    std::optional<int32_t> best_year;
    int64_t best_day = 0;
    for (int32_t y = reference->year - 1; y <= reference->year + 1; ++y) {
      // 29 February may exist in none of the three years, as around 2022; the year then stays
      // unknown.
      if (!valid_day(y, r.month, r.day)) continue;
      int64_t d = days_from_civil(y, r.month, r.day);
      // Candidates come in ascending years, so a tie keeps the earlier one.
      if (!best_year || std::llabs(d - ref_day) < std::llabs(best_day - ref_day)) {
        best_year = y;
        best_day = d;
      }
    }
    if (best_year) {
      f.year_known = true;
      f.year = *best_year;
      f.year_inferred = true;
      f.epoch_day = best_day;
    }
  }
  return f;
}

// A date without a year keeps two leading hyphens in its place, as in --12-28.
std::string date_norm(const DateFields& f) {
  if (f.year_known) return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
  return fmt::format("--{:02}-{:02}", f.month, f.day);
}

// Makes one identifier for each reading, all with the same text: 3/4/24 yields 2024-03-04 and
// 2024-04-03, told apart by the preferred flag.
std::vector<Identifier> build_date_identifiers(std::string_view text,
                                               const std::vector<DateReading>& readings,
                                               const std::optional<CivilDate>& reference) {
  std::vector<Identifier> out;
  out.reserve(readings.size());
  for (const auto& r : readings) {
    DateFields f = date_fields(r, reference);
    Identifier id;
    id.kind = IdentifierKind::Date;
    id.text = std::string(text);
    id.norm = date_norm(f);
    id.epoch_day = f.epoch_day;
    id.month = f.month;
    id.day = f.day;
    id.year_inferred = f.year_inferred;
    id.ambiguous = f.ambiguous;
    id.preferred = f.preferred;
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace bm::search
