// Words broken at a line's end: a printed page hyphenates a long word across
// two lines ("declara-" / "tions"), and neither piece is the word a search
// asks for. The chunker writes the joined word beside the printed pieces in
// the text it indexes; the note's own lines stay as printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace bm::search
