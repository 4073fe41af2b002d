// The joined form of a word hyphenated across two lines. A hyphen that ends
// a line may also be a compound's own ("well-" / "known"): its pieces stay in
// the text beside the joined form, so a search for either piece still finds
// the line, and the joined form only adds a word.
#include "search/broken_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "search/words.h"

namespace bm::search {
namespace {

bool is_line_end_hyphen(UChar32 c) { return c == 0x2D || c == 0x2010 || c == 0xAD; }

// Letters and the marks set on them.
bool is_letter(UChar32 c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0);
}

// Strips ASCII blanks and the dashes a page number is set between.
std::string_view strip_furniture(std::string_view s) {
  auto dash_at = [](std::string_view t, bool front) -> size_t {
    for (std::string_view d : {"-", "\u2013", "\u2014"}) {
      if (front ? t.starts_with(d) : t.ends_with(d)) return d.size();
    }
    return 0;
  };
  for (bool changed = true; changed;) {
    changed = false;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1), changed = true;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1), changed = true;
    if (size_t n = dash_at(s, true)) s.remove_prefix(n), changed = true;
    if (size_t n = dash_at(s, false)) s.remove_suffix(n), changed = true;
  }
  return s;
}

// A page's number: 1 to 5 digits, or a lower-case roman numeral.
bool is_number_word(std::string_view w) {
  if (w.empty()) return false;
  const bool digits = w.size() <= 5 && w.find_first_not_of("0123456789") == std::string_view::npos;
  const bool roman = w.size() <= 8 && w.find_first_not_of("ivxlcdm") == std::string_view::npos;
  return digits || roman;
}

}  // namespace

bool is_page_number_line(std::string_view line) {
  std::string text(strip_furniture(line));
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view rest = text;
  for (std::string_view lead : {"page ", "p. "}) {
    if (rest.starts_with(lead)) rest.remove_prefix(lead.size());
  }
  const size_t gap = rest.find_first_of(" /");
  if (gap == std::string_view::npos) return is_number_word(rest);
  std::string_view first = rest.substr(0, gap), tail = rest.substr(gap);
  for (std::string_view between : {" of ", " / ", "/"}) {
    if (tail.starts_with(between)) return is_number_word(first) && is_number_word(tail.substr(between.size()));
  }
  return false;
}

namespace {

// The byte range of the piece a line breaks at its end with a hyphen.
std::optional<std::pair<size_t, size_t>> broken_piece(std::string_view line) {
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  int32_t end = static_cast<int32_t>(line.size());
  if (end == 0) return std::nullopt;
  UChar32 c;
  U8_PREV(p, 0, end, c);
  if (!is_line_end_hyphen(c)) return std::nullopt;
  const int32_t piece_end = end;
  if (end == 0) return std::nullopt;
  // A letter (or a name's underscore, "\luabridge_-") stands before the
  // hyphen: a dash after a blank or a number range ("3-" / "7") joins nothing.
  int32_t before = end;
  U8_PREV(p, 0, before, c);
  if (!is_letter(c) && u_charType(c) != U_CONNECTOR_PUNCTUATION) return std::nullopt;
  // The piece is the line's last word.
  int32_t start = end;
  while (start > 0) {
    int32_t back = start;
    U8_PREV(p, 0, back, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) break;
    start = back;
  }
  return std::pair{static_cast<size_t>(start), static_cast<size_t>(piece_end)};
}

}  // namespace

std::optional<std::string> word_broken_at_line_end(std::string_view line, std::string_view next_line) {
  auto piece = broken_piece(line);
  if (!piece) return std::nullopt;
  UChar32 c;

  const auto* q = reinterpret_cast<const uint8_t*>(next_line.data());
  const auto next_len = static_cast<int32_t>(next_line.size());
  int32_t rest = 0;
  U8_NEXT(q, rest, next_len, c);
  if (!is_letter(c)) return std::nullopt;
  while (rest < next_len) {
    int32_t after = rest;
    U8_NEXT(q, after, next_len, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) break;
    rest = after;
  }
  std::string joined(line.substr(piece->first, piece->second - piece->first));
  joined.append(next_line.substr(0, static_cast<size_t>(rest)));
  return joined;
}

std::vector<JoinedWord> joined_words_in(std::string_view text) {
  // The lines of the text with their offsets.
  std::vector<std::pair<size_t, std::string_view>> lines;
  for (size_t from = 0; from <= text.size();) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(from, text.substr(from, nl - from));
    from = nl + 1;
  }
  std::vector<JoinedWord> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto [offset, line] = lines[i];
    const size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos || blank + 1 == line.size()) continue;
    const std::string_view printed = line.substr(0, blank), joined = line.substr(blank + 1);
    auto piece = broken_piece(printed);
    if (!piece) continue;
    const size_t piece_size = piece->second - piece->first;
    if (joined.size() <= piece_size || joined.substr(0, piece_size) != printed.substr(piece->first, piece_size))
      continue;
    // The rest's line, past blank lines and up to two of a page's number.
    std::optional<std::pair<size_t, std::string_view>> next;
    for (size_t j = i + 1, furniture = 0; j < lines.size(); ++j) {
      if (lines[j].second.empty()) continue;
      if (furniture < 2 && is_page_number_line(lines[j].second)) {
        ++furniture;
        continue;
      }
      next = lines[j];
      break;
    }
    JoinedWord word{offset + blank, offset + line.size(), offset + piece->first, offset + piece->second, {}, {}};
    const std::string_view rest = joined.substr(piece_size);
    if (next && word_broken_at_line_end(printed, next->second) == joined) {
      word.rest = next->first;
      word.rest_end = next->first + rest.size();
    } else if (next || word_broken_at_line_end(printed, rest) != joined) {
      continue;
    }
    out.push_back(word);
  }
  return out;
}

}  // namespace bm::search
