// Page dates: line dates, the first-word fallback and the page-text phrase.
#include "search/page_dates.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "search/identifiers.h"
#include "search/words.h"

namespace bm::search {

namespace {

// Collects date rows for pages from their text segments in two passes. The first takes the dates
// extract_identifiers finds in each segment and, once per page, tries the first word of a segment
// that has none. The second looks at pages still without a row, pools the cleaned words of their
// segments and searches for a month name with a day close behind it. Rows from both passes go
// through RowSet, which keeps one per page, segment and normalised date; the two fallbacks mark
// theirs with confidence 1.
constexpr uint8_t kFallbackConfidence = 1;

PageDateRow row_from_identifier(int64_t page, int64_t ord, const Identifier& id) {
  return PageDateRow{page,         ord,          id.text,       id.norm,
                     id.epoch_day, id.month,     id.day,        id.year_inferred,
                     id.ambiguous, id.preferred, id.confidence};
}

// Readings of a line's first word: a numeric date, or a bare pair such as 5/6.
std::vector<DateReading> first_word_readings(std::string_view word) {
  auto readings = numeric_date_readings(word);
  if (!readings.empty()) return readings;
  size_t slash = word.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view a = word.substr(0, slash), b = word.substr(slash + 1);
  if (a.size() > 2 || b.size() > 2 || !all_ascii_digits(a) || !all_ascii_digits(b)) return {};
  uint64_t x = ascii_digits_value(a), y = ascii_digits_value(b);
  // Only pairs where either number could be the month go on: 5/6 does, 13/5 gives nothing. 5/6/24
  // has already failed above, its second part being "6/24".
  if (x > 12 || y > 12) return {};
  return day_month_readings(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
}

bool replaced_in_page_text(UChar32 cp) {
  // The code points are the straight quotes, the angle quotation marks and the bullet. They become
  // spaces instead of vanishing, so "Feb*3" splits into two words.
  switch (cp) {
    case 0x22: case 0x27: case '*': case '<': case '>': case '^': case '_': case '|': case '~':
    case 0xAB: case 0xBB: case 0x2022: case 0x2039: case 0x203A:
      return true;
    default:
      return false;
  }
}

// The line with decoration characters blanked, split at white space, without
// lone punctuation words.
void append_clean_words(std::string_view line, std::vector<std::string>& out) {
  std::string cleaned;
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  int32_t length = static_cast<int32_t>(line.size());
  int32_t i = 0;
  while (i < length) {
    int32_t at = i;
    UChar32 cp;
    // Moves i past one whole character. Malformed bytes give a negative cp, which matches no case
    // above, so they are copied unchanged.
    U8_NEXT(s, i, length, cp);
    if (replaced_in_page_text(cp))
      cleaned += ' ';
    else
      cleaned.append(line.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
  }
  for (const auto& w : split_words(cleaned))
    if (w.text != "," && w.text != "-" && w.text != "." && w.text != ":")
      out.emplace_back(w.text);
}

// The day a word gives: the characters from its first to its last ASCII digit
// are one or two digits from 1 to 31 (so 03, 3rd and (03) give 3).
std::optional<uint32_t> word_day(std::string_view word) {
  size_t first = word.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = word.find_last_of("0123456789");
  std::string_view digits = word.substr(first, last - first + 1);
  // The span includes whatever stands between the outer digits, so "3-4" is three characters long
  // and gives no day, like a year such as 2024.
  if (digits.size() > 2 || !all_ascii_digits(digits)) return std::nullopt;
  uint32_t day = static_cast<uint32_t>(ascii_digits_value(digits));
  if (day < 1 || day > 31) return std::nullopt;
  return day;
}

// The month-and-day phrase of a page's text ("february 3"), if any.
std::optional<std::string> page_text_phrase(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (!month_from_word(words[i])) continue;
    std::optional<uint32_t> day;
    // The nearer word wins, and the one after it is tried only if the first gives no day:
    // "february the 3rd" becomes "february 3". A month with no day in reach is passed over and the
    // search goes on.
    if (i + 1 < words.size()) day = word_day(words[i + 1]);
    if (!day && i + 2 < words.size()) day = word_day(words[i + 2]);
    if (!day) continue;
    std::string_view month = words[i];
    while (!month.empty() && month.back() == '.') month.remove_suffix(1);
    return fmt::format("{} {}", ascii_lower(month), *day);
  }
  return std::nullopt;
}

// Keeps rows in the order their keys first appeared; a later row with the same key replaces the
// earlier one in its place. index_ holds positions in rows_, so the set is finished once take()
// has moved the rows out.
class RowSet {
 public:
  void put(PageDateRow row) {
    auto key = std::make_tuple(row.page_no, row.seg_ord, row.norm);
    if (auto it = index_.find(key); it != index_.end()) {
      rows_[it->second] = std::move(row);
      return;
    }
    index_.emplace(std::move(key), rows_.size());
    rows_.push_back(std::move(row));
  }
  std::vector<PageDateRow> take() { return std::move(rows_); }

 private:
  std::map<std::tuple<int64_t, int64_t, std::string>, size_t> index_;
  std::vector<PageDateRow> rows_;
};

}  // namespace

std::vector<PageDateRow> page_date_rows(const std::vector<ChunkSegment>& segments,
                                        const std::optional<CivilDate>& reference) {
  RowSet rows;
  std::set<int64_t> dated;
  std::set<int64_t> tried;
  // Pages in ascending order with their segments, for the page-text pass.
  std::map<int64_t, std::vector<const ChunkSegment*>> pages;

  for (const auto& s : segments) {
    if (!s.page_no) continue;
    int64_t page = *s.page_no;
    pages[page].push_back(&s);

    bool wrote = false;
    for (const auto& id : extract_identifiers(s.text, reference)) {
      if (id.kind != IdentifierKind::Date) continue;
      rows.put(row_from_identifier(page, s.ord, id));
      wrote = true;
    }
    // The insert runs only for a segment without a date, so a page's single try goes to its first
    // such segment, even if that one turns out to have no words.
    if (!wrote && tried.insert(page).second) {
      auto words = split_words(s.text);
      if (!words.empty()) {
        std::string_view word = words.front().text;
        while (!word.empty() && std::string_view(",.-:").find(word.back()) != std::string_view::npos)
          word.remove_suffix(1);
        // Each reading gets its own row, so a pair that can be read two ways leaves two rows when
        // their normalised dates differ.
        for (const auto& r : first_word_readings(word)) {
          DateFields f = date_fields(r, reference);
          rows.put(PageDateRow{page, s.ord, std::string(word), date_norm(f), f.epoch_day, f.month,
                               f.day, f.year_inferred, f.ambiguous, f.preferred,
                               kFallbackConfidence});
          wrote = true;
        }
      }
    }
    if (wrote) dated.insert(page);
  }

  // Has to wait until all segments are seen, as a page's only date may stand in its last one.
  for (const auto& [page, lines] : pages) {
    if (dated.count(page)) continue;
    std::vector<std::string> words;
    for (const ChunkSegment* s : lines) append_clean_words(s->text, words);
    auto phrase = page_text_phrase(words);
    if (!phrase) continue;
    for (const auto& id : extract_identifiers(*phrase, reference)) {
      if (id.kind != IdentifierKind::Date) continue;
      // The phrase may come from any line, or span two, so the row is attached to the page's first
      // segment.
      PageDateRow row = row_from_identifier(page, lines.front()->ord, id);
      row.text = *phrase;
      row.confidence = kFallbackConfidence;
      rows.put(std::move(row));
      break;
    }
  }
  return rows.take();
}

}  // namespace bm::search
