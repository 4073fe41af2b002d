// Note titles: one rule for every way a title is set. A title is one line of
// text that reads as what it says: no control character but white space, no
// bidirectional control (overrides, embeddings, isolates, marks), which can
// make a title read as another or hide part of it in a heading or a file
// name. Commands refuse such a title; what sources and imports bring in is
// cleaned instead, since refusing it would lose the note.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/utf8.h"

namespace bm::store {

// A title a user gives: Msg "Titles cannot contain control or formatting
// characters." for a refused character; a line break, tab or other
// white-space control becomes one blank, so a title stays one line in every
// heading it is written into. Nothing is trimmed or folded otherwise.
Result<std::string> normalize_title(std::string_view text);

// A title a source or an import brings in: refused characters dropped and
// white-space controls made blanks, as normalize_title would have them.
std::string clean_title(std::string_view text);

}  // namespace bm::store
