// Filler words ("um", "uh", ...) taken out of a spoken line when the user
// hides them: shared by the line view, the library views and export, so a
// line reads the same wherever it is shown.
#pragma once

#include <string>
#include <string_view>

namespace bm::store {

// The line without its filler words. A sentence ending that a filler carried
// ("so um? right") moves onto the word before it and the next word starts
// with a capital; white space collapses to single blanks. A line that would
// be left with no letter or digit comes back unchanged.
std::string strip_fillers(std::string_view text);

// The text with its first character replaced by its full upper-case mapping
// (which may be several characters); empty text stays empty.
std::string capitalize_first(std::string_view text);

}  // namespace bm::store
