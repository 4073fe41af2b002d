// The dates written on each page of a document (one row per reading and
// line), derived from its segments for the page_dates index table: dates on
// the lines, a first-word fallback per page, and a month-and-day phrase read
// across a page's lines when nothing else dated it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "search/chunk.h"
#include "search/dates.h"
#include "store/archive_db.h"

namespace bm::search {

struct PageDateRow {
  int64_t page_no = 0;
  int64_t seg_ord = 0;
  std::string text;
  std::string norm;
  std::optional<int64_t> epoch_day;
  uint8_t month = 0;
  uint8_t day = 0;
  bool year_inferred = false;
  bool ambiguous = false;
  bool preferred = true;
  uint8_t confidence = 0;
  bool operator==(const PageDateRow&) const = default;
};

// The rows of a document's segments (in ord order); one row per (page,
// line, norm), a later one replacing an earlier one as the table's key does.
std::vector<PageDateRow> page_date_rows(const std::vector<ChunkSegment>& segments,
                                        const std::optional<CivilDate>& reference);

// Replaces the document's page_dates rows; answers the number of rows written.
Result<size_t> write_page_dates(store::Connection& conn, std::string_view doc_id,
                                const std::vector<ChunkSegment>& segments,
                                const std::optional<CivilDate>& reference);

}  // namespace bm::search
