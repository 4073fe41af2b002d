// Word timings and line alignment of a reading.
#include "audio/word_timing.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace bm::audio {

namespace {

// Seconds as milliseconds, truncated toward zero and saturated; NaN is 0.
int64_t start_ms_of(double seconds) {
  // Casting a double outside the range of int64_t is undefined, so NaN and both bounds are settled
  // before the cast at the end. 1.2349 seconds becomes 1234.9 and then 1234.
  double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The largest int64_t, 2^63 - 1, has no exact double, so the test is against 2^63 and includes
  // it. -2^63 is exact and still fits, hence the strict comparison below.
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

bool is_key_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The character's full lowercase mapping, in the root locale and without
// context (so a capital sigma is always a medial sigma).
void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The mapping can be longer than its source: U+0130 becomes i plus U+0307, two units. That
  // combining dot stays in the key, because characters are filtered before they are mapped, not
  // after.
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) n = 0;
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT(dst, i, n, lc);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, lc);
    out.append(buf, static_cast<size_t>(len));
  }
}

// The line's pieces between runs of White_Space, each as its key; empty keys dropped.
std::vector<std::string> line_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) {
      std::string key = word_match_key(piece);
      // Punctuation standing alone, such as a dash between spaces, has an empty key and so does
      // not count toward the line's length in words.
      if (!key.empty()) keys.push_back(std::move(key));
      piece.clear();
    }
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // c is negative for malformed UTF-8; those bytes join the piece and word_match_key drops them.
    if (c >= 0 && u_isUWhiteSpace(c))
      flush();
    else
      piece.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
  }
  flush();
  return keys;
}

}  // namespace

std::vector<TimedWord> parse_deepgram_words(std::span<const Json> words) {
  std::vector<TimedWord> out;
  out.reserve(words.size());
  for (const Json& w : words) {
    if (!w.is_object()) continue;
    // A punctuated form that is there but not text does not fall back to the plain one.
    auto text = w.find("punctuated_word");
    if (text == w.end()) text = w.find("word");
    if (text == w.end() || !text->is_string()) continue;
    auto start = w.find("start");
    if (start == w.end() || !start->is_number()) continue;
    out.push_back({text->get<std::string>(), start_ms_of(start->get<double>())});
  }
  return out;
}

std::string word_match_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU offsets are int32_t, so bytes past INT32_MAX are left out of the key.
  int32_t len = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && is_key_char(c)) append_lower(key, c);
  }
  return key;
}

std::vector<LineStart> align_lines_to_words(std::span<const ReadingLine> lines, std::span<const TimedWord> words) {
  std::vector<LineStart> out;
  size_t cursor = 0;
  for (const ReadingLine& line : lines) {
    std::vector<std::string> keys = line_keys(line.text);
    if (keys.empty()) continue;
    const size_t n = keys.size();
    // With cursor 10 and n 4 the window is words 10 to 37, cut short at the end of the list.
    const size_t end = std::min(words.size(), cursor + n + kAlignmentSlack);
    for (size_t k = cursor; k < end; ++k) {
      if (word_match_key(words[k].text) != keys.front()) continue;
      out.push_back({line.ord, words[k].start_ms});
      // Steps over the whole line, so a word repeated inside it is not taken for the start of the
      // next: a match at 12 with n 4 moves the cursor to 16. After a miss the cursor stays put and
      // the next line searches from the same word.
      cursor = std::min(words.size(), k + n);
      break;
    }
  }
  return out;
}

}  // namespace bm::audio
