// Page runs packed into chunks for ink and text documents.
#include "search/chunk_pages.h"

#include "search/token_estimate.h"

namespace bm::search {

namespace {
// Packs the segments of paged documents into spans that break only where the carried page number
// changes. page_spans gets a page for each segment from carried_page_numbers, gathers each run of
// equal neighbours and adds whole runs to the open span while the token budget holds.
constexpr uint64_t kPageChunkTokenBudget = 200;
constexpr int64_t kDefaultPageNumber = 1;
}  // namespace

std::vector<int64_t> carried_page_numbers(const std::vector<ChunkSegment>& segments) {
  std::vector<int64_t> pages;
  pages.reserve(segments.size());
  int64_t current = kDefaultPageNumber;
  for (const auto& s : segments) {
    if (s.page_no) current = *s.page_no;
    pages.push_back(current);
  }
  return pages;
}

std::vector<Span> page_spans(const std::vector<ChunkSegment>& segments) {
  std::vector<int64_t> pages = carried_page_numbers(segments);
  std::vector<Span> spans;
  bool open = false;
  Span current;
  uint64_t current_tokens = 0;
  size_t i = 0;
  while (i < segments.size()) {
    size_t run_end = i;
    uint64_t run_tokens = 0;
    while (run_end < segments.size() && pages[run_end] == pages[i])
      run_tokens += estimate_tokens(segments[run_end++].text);
    // Runs of 120, 70 and 30 tokens give two spans: 190 fits, 220 does not. A run over the budget
    // still opens a span, which the next run then closes.
    if (open && current_tokens + run_tokens > kPageChunkTokenBudget) {
      spans.push_back(current);
      open = false;
    }
    if (!open) {
      current = {i, run_end};
      current_tokens = 0;
      open = true;
    }
    current.end = run_end;
    current_tokens += run_tokens;
    i = run_end;
  }
  if (open) spans.push_back(current);
  return spans;
}

}  // namespace bm::search
