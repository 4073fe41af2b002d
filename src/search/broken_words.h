// Words broken at a line's end: a printed page hyphenates a long word across
// two lines ("declara-" / "tions"), and neither piece is the word a search
// asks for. The chunker writes the joined word beside the printed pieces in
// the text it indexes; the note's own lines stay as printed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::search {

// The word that `line` breaks at its end with a hyphen (U+002D, U+2010 or a
// soft hyphen, after a letter or an underscore), joined without the hyphen
// with the word that begins `next_line`: "of the declara-" and "tions. Of"
// give "declarations.". Nothing when the line does not end so, or the next
// line does not begin with a letter. Both lines are taken trimmed.
std::optional<std::string> word_broken_at_line_end(std::string_view line, std::string_view next_line);

// Whether `line` holds only a page's number, as a footer or a header prints
// it ("7", "- 7 -", "Page 7", "7 of 20", "vii"): a word broken at a page's
// end goes on after it.
bool is_page_number_line(std::string_view line);

// A joined word as the chunker wrote it into a chunk's text, after the line
// whose hyphen broke it: byte ranges of that text.
struct JoinedWord {
  size_t at = 0;   // the blank written before the joined word
  size_t end = 0;  // just past the joined word
  size_t piece = 0, piece_end = 0;  // the printed piece before the hyphen
  // The printed rest that begins a later line, when the text holds it (its
  // line may have gone to the next chunk).
  std::optional<size_t> rest, rest_end;
  bool operator==(const JoinedWord&) const = default;
};

// The joined words in a chunk's text of a page or a typed note, in order: a
// line that reads "<piece>- <joined>" where the joined word is the piece and
// the first word of the next line that is neither blank nor a page's number.
std::vector<JoinedWord> joined_words_in(std::string_view chunk_text);

}  // namespace bm::search
