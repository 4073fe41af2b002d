// Filler removal over Unicode words, with ICU's character properties.
#include "store/fillers.h"

#include <array>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace bm::store {

namespace {

// Cleans one spoken line in a single pass. strip_fillers cuts it into words at white space, drops
// those whose bare lower-case form is in this table, and holds back a sentence mark found on a
// dropped word until the next kept word or the end of the line. The helpers all walk text through
// code_points, which keeps byte positions, so kept words are cut from the text rather than
// rebuilt. Capitals are repaired last, from how the given text began.
constexpr std::array<std::string_view, 16> kFillers = {
    "um",  "uh",  "er",  "ah",   "hm",   "umm",  "uhm",  "uhh",
    "erm", "hmm", "mmm", "mhm", "ummm", "uhmm", "uhhh", "uh-huh"};

struct CodePoint {
  UChar32 c;
  size_t begin;
  size_t end;
};

// Bytes that are not valid UTF-8 come out with a negative c but keep their begin and end. The
// character tests below treat them as neither space nor letter, so they stay inside their word and
// survive in the output.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back({c, static_cast<size_t>(start), static_cast<size_t>(i)});
  }
  return out;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The hyphen counts so that "uh-huh" is matched whole; it also means "um-" is no filler and stays.
bool is_word_char(UChar32 c) { return c == '-' || is_alnum(c); }

// Four bytes hold the longest UTF-8 sequence; a value that cannot be encoded adds nothing.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, error);
  if (!error) out.append(buf, static_cast<size_t>(len));
}

// Drops other characters wherever they stand, so "Um," and "(um)" both become "um".
std::string token_of(std::string_view word) {
  std::string token;
  for (const auto& cp : code_points(word))
    if (is_word_char(cp.c)) append_utf8(token, u_tolower(cp.c));
  return token;
}

bool is_filler(std::string_view word) {
  std::string token = token_of(word);
  for (auto f : kFillers)
    if (token == f) return true;
  return false;
}

// What follows the word's leading run of letters, digits and hyphens.
std::string_view rest_of(std::string_view word) {
  for (const auto& cp : code_points(word))
    if (!is_word_char(cp.c)) return word.substr(cp.begin);
  return {};
}

// Looks at the last byte only, so a word ending in a mark and then a quote does not count.
bool ends_sentence(std::string_view word) {
  return !word.empty() && (word.back() == '.' || word.back() == '?' || word.back() == '!');
}

// The words are views into text, which must outlive them. A start of npos means the scan is
// between words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (const auto& cp : code_points(text)) {
    if (is_space(cp.c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, cp.begin - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = cp.begin;
    }
  }
  // The last word has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool has_alnum(std::string_view text) {
  for (const auto& cp : code_points(text))
    if (is_alnum(cp.c)) return true;
  return false;
}

// Only the first character that is not white space decides: a line opening with a quote gives
// false.
bool starts_upper(std::string_view text) {
  for (const auto& cp : code_points(text)) {
    if (is_space(cp.c)) continue;
    if (cp.c >= 'A' && cp.c <= 'Z') return true;
    // No upper-case letter lies between "Z" and U+00C0, so the property lookup is skipped there; a
    // negative c gives false too.
    return cp.c >= 0xC0 && u_hasBinaryProperty(cp.c, UCHAR_UPPERCASE);
  }
  return false;
}

// Adds nothing when no word was kept yet or the last one already ends a sentence: "Yes. Um. right"
// must not become "Yes.. Right".
void append_pending(std::vector<std::string>& kept, const std::string& pending) {
  if (pending.empty() || kept.empty() || ends_sentence(kept.back())) return;
  kept.back() += pending;
}

}  // namespace

std::string capitalize_first(std::string_view text) {
  auto cps = code_points(text);
  if (cps.empty()) return {};
  UChar32 c = cps[0].c;
  std::string out;
  if (c < 0) return std::string(text);
  UChar src[2];
  int32_t len = 0;
  // A code point takes one or two UTF-16 units, so src cannot overflow; c is known not to be
  // negative here.
  U16_APPEND_UNSAFE(src, len, c);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects root case rules, so the result does not follow the process's
  // language. One letter can grow: "ß" gives "SS".
  int32_t n = u_strToUpper(upper, 8, src, len, "", &status);
  if (U_FAILURE(status) || n > 8) return std::string(text);
  for (int32_t i = 0; i < n;) {
    UChar32 u;
    U16_NEXT(upper, i, n, u);
    append_utf8(out, u);
  }
  out.append(text.substr(cps[0].end));
  return out;
}

std::string strip_fillers(std::string_view text) {
  std::vector<std::string> kept;
  std::string pending;
  for (std::string_view word : split_words(text)) {
    if (is_filler(word)) {
      std::string_view rest = rest_of(word);
      if (rest.empty()) continue;
      std::string marks;
      for (char ch : rest)
        if (ch == '.' || ch == '?' || ch == '!') marks += ch;
      // Only these endings move on. "um..." yields "..." and is dropped whole, as a trailing-off
      // is no sentence end; a mark already pending then stays.
      if (marks == "." || marks == "?" || marks == "!" || marks == "?!" || marks == "!?") {
        // With several fillers in a row the last ending wins: "so um. uh? right" gives "so?
        // Right".
        pending.clear();
        for (char ch : rest)
          if (ch != ',') pending += ch;
      }
      continue;
    }
    if (!pending.empty()) {
      // Even when the mark itself is not added, as in "um. right", the next word still gets its
      // capital.
      append_pending(kept, pending);
      kept.push_back(capitalize_first(word));
      pending.clear();
    } else {
      kept.emplace_back(word);
    }
  }
  // A filler at the very end may have left a mark: "so um." gives "so."
  append_pending(kept, pending);
  std::string out;
  for (const auto& w : kept) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  if (!has_alnum(out)) return std::string(text);
  // The capital may have gone with a filler: "Um, so we" gives "So we".
  if (starts_upper(text)) out = capitalize_first(out);
  return out;
}

}  // namespace bm::store
