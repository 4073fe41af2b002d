// Paths the front end hands in. The system reads a path only up to its first
// NUL, while names, kinds and messages come from the whole text, so a path
// with a control character in it would act on some other file or folder than
// the one it names: every command that takes a path refuses such a path here.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm {

// The path with each control character shown as U+FFFD, for messages.
std::string printable_path(std::string_view path);

// Msg "“{path}” has a control character in it, so {consequence}" when the
// path holds a C0 control character or DEL; success otherwise.
Status refuse_control_path(std::string_view path, std::string_view consequence);

}  // namespace bm
