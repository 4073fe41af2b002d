// IPv4 addresses read out loud in a transcript ("one nine two dot one six
// eight dot zero dot one", "ten point zero point zero point one").
#pragma once

#include <vector>

#include "search/identifier.h"
#include "search/words.h"

namespace bm::search {

// Every spoken address among the words of a text, as "ipv4" identifiers with
// confidence "derived"; text is the span of the original text they came from.
// `normalized` holds normalize_word of each word.
std::vector<Identifier> find_spoken_ipv4(std::string_view text, const std::vector<Word>& words,
                                         const std::vector<std::string>& normalized);

}  // namespace bm::search
