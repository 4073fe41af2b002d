// The user's corrections of recognised lines kept across re-conversions: a
// converted document's pages are written as its lines, then each correction
// is applied again only where its line still reads the text it replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/segments.h"

namespace bm::store {

class Connection;

struct ConvertedPage {
  int64_t page_no = 0;
  std::vector<NewSegment> lines;  // in reading order
};

// One row of `segment_edits`.
struct SegmentEdit {
  std::optional<int64_t> page_no;  // plays no part in matching
  int64_t ord = 0;
  std::string was;   // the machine text the correction replaced
  std::string text;  // the user's text
  int64_t edited_at = 0;
};

// Writes the pages' lines in ascending page order (stable for equal numbers)
// with segments::replace_all, then re-applies the corrections. Returns the
// number of lines written. Run it inside the caller's transaction.
Result<int64_t> replace_page_segments(Connection& conn, std::string_view doc_id,
                                      std::vector<ConvertedPage> pages);

// Applies each stored correction whose line at its ord reads exactly `was`
// (text set, origin "human"); the others stay stored and unapplied. Returns
// how many were left unapplied, and logs a warning when any were.
Result<int64_t> reapply_segment_edits(Connection& conn, std::string_view doc_id);

}  // namespace bm::store
