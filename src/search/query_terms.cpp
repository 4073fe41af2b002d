// Query terms and the quoted FTS5 expressions built from them.
#include "search/query_terms.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace bm::search {

// ASCII is settled by ranges, and the two bounds spare ICU lookups that cannot succeed: the first
// alphabetic character past ASCII is U+00AA, the first numeric one U+00B2. The number mask takes
// in every numeric category, so "²" and "½" count as well as digits.
bool is_query_word_char(char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return true;
  auto c = static_cast<UChar32>(cp);
  if (cp > 0xA9 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if (cp > 0xB1 && (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0) return true;
  return false;
}

void append_lower(char32_t cp, std::u32string& out) {
  if (cp < 0xC0) {
    out.push_back(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    return;
  }
  // The root locale keeps the mapping the same on every machine; under a Turkish one "I" would
  // become a dotless "ı". One character can give two: "İ" becomes "i" and U+0307.
  icu::UnicodeString s(static_cast<UChar32>(cp));
  s.toLower(icu::Locale::getRoot());
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
}

std::u32string utf8_to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp;
    // U8_NEXT moves i forward even on ill-formed bytes, where it sets cp negative, so the loop
    // always ends.
    U8_NEXT(s, i, length, cp);
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
  }
  return out;
}

std::string chars_to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t cp : chars) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(cp), error);
    // Surrogates and values past U+10FFFF have no UTF-8 form; U+FFFD's bytes stand in for them.
    if (error) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> split_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::u32string word;
  auto finish = [&] {
    if (word.empty()) return;
    if (terms.size() < kMaxQueryTerms) terms.push_back(chars_to_utf8(word));
    word.clear();
  };
  for (char32_t cp : utf8_to_chars(query)) {
    if (!is_query_word_char(cp)) {
      finish();
      continue;
    }
    // The rest of an overlong run is skipped, not split off: 70 letters give one term of 64. The
    // check precedes the append, so a final "İ" can make it 65.
    if (word.size() >= kMaxTermChars) continue;
    append_lower(cp, word);
  }
  // A word that ends the query has no separator after it to finish it.
  finish();
  return terms;
}

std::string quote_fts_term(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> build_match_query(const std::vector<std::string>& terms,
                                             std::string_view joiner) {
  return build_match_query_with(terms, joiner, true);
}

std::optional<std::string> build_match_query_with(const std::vector<std::string>& terms,
                                                  std::string_view joiner, bool last_as_prefix) {
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += joiner;
    out += quote_fts_term(terms[i]);
  }
  // The star goes outside the quotes, where FTS5 reads it as a prefix mark: "no" AND "wit"*.
  if (last_as_prefix) out += '*';
  return out;
}

std::optional<std::string> build_trigram_query(const std::vector<std::string>& terms,
                                               std::string_view joiner) {
  std::string out;
  bool any = false;
  for (const auto& term : terms) {
    // Counted in characters, since a trigram index has no token for less: "né" is three bytes but
    // is left out.
    if (utf8_to_chars(term).size() < 3) continue;
    if (any) out += joiner;
    out += quote_fts_term(term);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace bm::search
