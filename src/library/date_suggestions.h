// Date suggestions for undated notebook pages: a page that lies between a
// page dated on or before the query's date and one dated on or after it was
// probably written around that date. Every notebook with a dated line is read
// in full on each call and ranked in memory, narrowest window first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::library {

inline constexpr uint64_t kDefaultDateSuggestions = 8;
// A window between preferred days wider than this suggests nothing.
inline constexpr int64_t kMaxWindowDays = 92;

struct DateSuggestion {
  std::string doc_id;
  std::string title;
  store::SourceKind source_kind = store::SourceKind::LocalFolder;
  int64_t page_no = 0;
  std::string after_text;
  int64_t after_page = 0;
  std::string before_text;
  int64_t before_page = 0;
  int64_t width_days = 0;
  bool uncertain = false;
  bool operator==(const DateSuggestion&) const = default;
};

Json date_suggestion_to_json(const DateSuggestion& s);

// The suggestions for the first date the query names, at most `limit`; none
// when the query names no date (the archive is then not read).
Result<std::vector<DateSuggestion>> suggest_dates(store::ArchiveDb& db, std::string_view query,
                                                  uint64_t limit);
Result<Json> date_suggestions(store::ArchiveDb& db, std::string_view query,
                              std::optional<uint64_t> limit);

}  // namespace bm::library
