// Trimming of Unicode white space (the White_Space property) from both ends
// of UTF-8 text, for names the user types.
#pragma once

#include <string_view>

namespace bm::store {

bool is_unicode_space(char32_t c);
// The text without leading and trailing white space; invalid UTF-8 at an end
// is kept as it is.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace bm::store
