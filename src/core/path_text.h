// Paths the front end hands in. The system reads a path only up to its first
// NUL, while names, kinds and messages come from the whole text, so a path
// with a control character in it would act on some other file or folder than
// the one it names; one with a bidirectional control or a line separator
// reads as another path wherever it is shown. Every command that takes a path
// refuses such a path here, by the rule names and titles follow.
//
// Paths found on disk are kept as text too (where a note's file was seen),
// and a file name need not be UTF-8: such a path is kept in a text form that
// still names exactly that file (location_text).
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm {

// The path with each character a path may not hold shown as U+FFFD, for
// messages.
std::string printable_path(std::string_view path);

// Msg "“{path}” has a control or formatting character in it, so
// {consequence}" when the path holds a character names refuse
// (refused_in_names: controls, C1 among them, and bidirectional controls),
// U+2028, U+2029 or U+200B; success otherwise.
Status refuse_control_path(std::string_view path, std::string_view consequence);

// A path on disk as text that names it and no other: a path that is UTF-8 is
// itself; each byte that is not part of a UTF-8 character becomes the
// private-use character U+EF00 plus the byte (U+EF80 to U+EFFF), and so does
// each byte of a character of that range that a name really holds, so that
// two paths never share a text. Every folder above keeps its text, so a
// location stays under its folder's path. Valid UTF-8.
std::string location_text(std::string_view path_bytes);
// The bytes of the path a location_text names, to open or look at the file.
std::string location_path(std::string_view text);
// The location for people: the path with each byte that is not UTF-8 shown
// as U+FFFD, as a title made from the name shows it.
std::string location_shown(std::string_view text);

}  // namespace bm
