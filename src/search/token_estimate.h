// The token estimate that sizes chunks: runs of word characters count one
// token per six code points, every other non-space code point counts one.
// It decides chunk spans (and so chunk ids), so it is fixed by character
// classes rather than a word-break algorithm.
#pragma once

#include <cstdint>
#include <string_view>

namespace bm::search {

uint64_t estimate_tokens(std::string_view text);

}  // namespace bm::search
