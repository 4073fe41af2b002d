// The page span rule of ink and text documents: whole pages packed by a token
// budget, never split.
#pragma once

#include <cstdint>
#include <vector>

#include "search/chunk.h"

namespace bm::search {

// Each segment's page number, carried forward from the last segment that has
// one (1 before the first).
std::vector<int64_t> carried_page_numbers(const std::vector<ChunkSegment>& segments);

std::vector<Span> page_spans(const std::vector<ChunkSegment>& segments);

}  // namespace bm::search
