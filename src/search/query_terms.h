// A search query as terms (lower-cased runs of letters and digits, bounded in
// count and length) and the FTS5 expressions built from them. Every term is
// quoted, so no query text can add an operator to an expression.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::search {

inline constexpr size_t kMaxQueryTerms = 16;
inline constexpr size_t kMaxTermChars = 64;

// Joiners of the expressions.
inline constexpr std::string_view kAllTerms = " AND ";
inline constexpr std::string_view kAnyTerm = " OR ";

std::vector<std::string> split_query_terms(std::string_view query);

// Whether a character counts as part of a query word.
bool is_query_word_char(char32_t cp);

// The word arm's expression: every term quoted, the last one as a prefix;
// none without terms.
std::optional<std::string> build_match_query(const std::vector<std::string>& terms,
                                             std::string_view joiner);
// The same with the last term as a prefix only when `last_as_prefix`.
std::optional<std::string> build_match_query_with(const std::vector<std::string>& terms,
                                                  std::string_view joiner, bool last_as_prefix);
// The fragment arm's expression over the terms of three or more characters;
// none when there is no such term.
std::optional<std::string> build_trigram_query(const std::vector<std::string>& terms,
                                               std::string_view joiner);

// A term in double quotes, inner quotes doubled.
std::string quote_fts_term(std::string_view term);

// The characters of a UTF-8 text, and back; an invalid byte reads as U+FFFD.
std::u32string utf8_to_chars(std::string_view text);
std::string chars_to_utf8(std::u32string_view chars);
// One character in lower case, as the search compares text: A-Z below U+00C0,
// the full Unicode mapping from there on (possibly several characters).
void append_lower(char32_t cp, std::u32string& out);

}  // namespace bm::search
