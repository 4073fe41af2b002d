// Word splitting and the shared number-word tables.
#include "search/words.h"

#include <array>
#include <utility>

#include <unicode/utf8.h>

#include "store/text_trim.h"

namespace bm::search {

namespace {

// Splits UTF-8 text into words that remember their byte ranges, reduces words to a lower-case
// ASCII form and looks up number words in two small tables. The tables hold lower-case spellings,
// so a word has to pass through normalize_word before number_word or tens_word can find it. The
// split and trimmed results are views into the caller's text, which must outlive them.
constexpr std::array<std::pair<std::string_view, uint32_t>, 22> kNumberWords = {{
    {"zero", 0},      {"oh", 0},         {"nought", 0},    {"one", 1},      {"two", 2},
    {"three", 3},     {"four", 4},       {"five", 5},      {"six", 6},      {"seven", 7},
    {"eight", 8},     {"nine", 9},       {"ten", 10},      {"eleven", 11},  {"twelve", 12},
    {"thirteen", 13}, {"fourteen", 14},  {"fifteen", 15},  {"sixteen", 16}, {"seventeen", 17},
    {"eighteen", 18}, {"nineteen", 19},
}};

constexpr std::array<std::pair<std::string_view, uint32_t>, 9> kTensWords = {{
    {"twenty", 20},
    {"thirty", 30},
    {"forty", 40},
    {"fourty", 40},
    {"fifty", 50},
    {"sixty", 60},
    {"seventy", 70},
    {"eighty", 80},
    {"ninety", 90},
}};

bool is_word_keep(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool is_white_space(char32_t cp) { return store::is_unicode_space(cp); }

std::string_view trim_white_space_end(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t at = end;
    UChar32 cp;
    // Steps back over one whole code point. Malformed bytes give a negative cp, which ends the
    // trimming and keeps them in the text.
    U8_PREV(s, 0, at, cp);
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) break;
    end = at;
  }
  return text.substr(0, static_cast<size_t>(end));
}

std::string_view trim_white_space(std::string_view text) { return store::trim_unicode_space(text); }

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  size_t start = 0;
  bool in_word = false;
  while (i < length) {
    int32_t at = i;
    UChar32 cp;
    U8_NEXT(s, i, length, cp);
    // Malformed bytes count as part of a word, so no byte that isn't white space is lost.
    bool space = cp >= 0 && is_white_space(static_cast<char32_t>(cp));
    if (space && in_word) {
      // The decoder has already moved i past the space, so the word ends at at: "a bc" gives 0 to
      // 1 and 2 to 4.
      words.push_back({text.substr(start, at - start), start, static_cast<size_t>(at)});
      in_word = false;
    } else if (!space && !in_word) {
      start = static_cast<size_t>(at);
      in_word = true;
    }
  }
  if (in_word) words.push_back({text.substr(start), start, text.size()});
  return words;
}

std::string normalize_word(std::string_view word) {
  size_t first = 0;
  while (first < word.size() && !is_word_keep(word[first])) ++first;
  // Stopping at first makes a word of pure punctuation come out empty, while "(May-5th)," becomes
  // "may-5th".
  size_t last = word.size();
  while (last > first && !is_word_keep(word[last - 1])) --last;
  return ascii_lower(word.substr(first, last - first));
}

std::vector<std::string> normalize_words(const std::vector<Word>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(normalize_word(w.text));
  return out;
}

std::optional<uint32_t> number_word(std::string_view word) { return look_up_word(kNumberWords, word); }

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An empty string gives 0. Up to 19 digits fit in 64 bits; 20 can wrap round.
uint64_t ascii_digits_value(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

std::optional<uint32_t> tens_word(std::string_view word) { return look_up_word(kTensWords, word); }

}  // namespace bm::search
