// The audio span rule: speaker turns packed by a token and a time budget, and
// turns too long for one chunk cut at the best boundary near a target size.
#pragma once

#include <vector>

#include "search/chunk.h"

namespace bm::search {

std::vector<Span> audio_spans(const std::vector<ChunkSegment>& segments);

}  // namespace bm::search
