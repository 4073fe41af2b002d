// Numbers and times as the services list them: signed decimals and
// timestamps that are either decimal milliseconds or RFC 3339 date-times.
#include "ingest/listed_times.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "search/dates.h"

namespace bm::ingest {

namespace {

// Text must be used up whole: "12x" gives none, and so do empty text and overflow. from_chars
// would take a leading minus, so callers check for plain digits first.
std::optional<int64_t> digits_value(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty text is false, so a missing part is never read as zero.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 3339: YYYY-MM-DD, "T" (any case) or a blank, hh:mm:ss, an optional
// fraction, then "Z" or an offset ±hh:mm.
std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  // Nineteen characters of date and time plus at least one for the zone. This also keeps the fixed
  // indexes below inside the text.
  if (s.size() < 20) return std::nullopt;
  auto num = [&](size_t at, size_t len) -> std::optional<int64_t> {
    auto part = s.substr(at, len);
    if (!all_digits(part)) return std::nullopt;
    return digits_value(part);
  };
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
       second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // February has 29 here; the leap test below refuses the 29th in other years, so 1900-02-29 fails
  // and 2000-02-29 passes.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || (*month == 2 && *day == 29 && !leap))
    return std::nullopt;
  // Second 60 is let through for leap seconds and carries over: 23:59:60 gives the same value as
  // 00:00:00 of the next day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    std::string_view frac = s.substr(start, at - start);
    // Scales the fraction to nine digits: ".5" becomes 500000000. Digits past the ninth are
    // dropped, so a long fraction cannot overflow.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  // A time without a zone is refused, since its instant would be unknown.
  if (at >= s.size()) return std::nullopt;
  int64_t offset_s = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    // Exactly six characters must remain, which makes the reads at +3 and +4 valid and rules out
    // trailing text.
    if (s.size() - at != 6 || s[at + 3] != ':') return std::nullopt;
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // Seconds ahead of UTC, subtracted below: 12:00:00+02:00 is 10:00:00Z.
    offset_s = (*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  int64_t days = search::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
  // The fraction counts forward before 1970 too: 1969-12-31T23:59:59.5Z is -1000 + 500 = -500.
  return seconds * 1000 + nanos / 1'000'000;
}

}  // namespace

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  text = trim_ascii_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Read as the magnitude's negative so INT64_MIN fits.
  int64_t value = 0;
  // "12" goes 0, -1, -12; a step that leaves 64 bits ends in none.
  for (char c : text) {
    if (__builtin_mul_overflow(value, int64_t{10}, &value) || __builtin_sub_overflow(value, int64_t{c - '0'}, &value))
      return std::nullopt;
  }
  if (negative) return value;
  // 9223372036854775808 fits only with a minus sign, as its positive value has no int64_t.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

std::optional<int64_t> parse_timestamp_ms(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // The sign is dropped only to choose the form; the number is read from the full text. "2024" is
  // therefore 2024 milliseconds, not a year.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (all_digits(digits)) return parse_signed_decimal(text);
  if (digits.empty()) return std::nullopt;
  return parse_rfc3339_ms(text);
}

}  // namespace bm::ingest
