// Splitting a text into white-space separated words with their byte ranges, and
// the small word tables (normal form, number words, tens words) that the date
// and identifier readers share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace bm::search {

// One word of a text: its characters and where they stand (bytes, half-open).
struct Word {
  std::string_view text;
  size_t begin = 0;
  size_t end = 0;
};

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without the Unicode white space at its ends (or only at its end).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The words of a UTF-8 text, split at Unicode white space.
std::vector<Word> split_words(std::string_view text);

// Drops everything before the first and after the last ASCII letter, digit or
// "-", and lower-cases ASCII letters; a word without such a character is empty.
std::string normalize_word(std::string_view word);

// normalize_word of each word, in order.
std::vector<std::string> normalize_words(const std::vector<Word>& words);

// "zero".."nineteen" (with "oh" and "nought" for 0); words given normalised.
std::optional<uint32_t> number_word(std::string_view word);
// "twenty".."ninety" (with "fourty").
std::optional<uint32_t> tens_word(std::string_view word);

// The value of a word in a small table of words. Words are looked up for
// every word of every text, so length and first letter are checked before
// the characters are compared.
template <typename V, size_t N>
std::optional<V> look_up_word(const std::array<std::pair<std::string_view, V>, N>& table,
                              std::string_view word) {
  if (word.empty()) return std::nullopt;
  for (const auto& [w, v] : table)
    if (w.size() == word.size() && w[0] == word[0] && w == word) return v;
  return std::nullopt;
}

// ASCII helpers shared by the token readers.
bool all_ascii_digits(std::string_view s);  // non-empty and only 0-9
uint64_t ascii_digits_value(std::string_view s);  // digits only; callers bound the length

}  // namespace bm::search
