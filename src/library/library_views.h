// The library view's lists under a filter: one page of rows, the sidebar
// counts, every selected id for bulk actions, and the notes a vendor has
// seen. Each reads one snapshot of the archive for all of its queries, so one
// answer reads one state of the archive; a page reads it on the connection
// kept for long reads, past the quick commands' reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/archive_db.h"
#include "store/launch_upkeep.h"
#include "store/library_filter.h"

namespace bm::library {

// The arguments of library_list as read; absent values take the defaults
// (empty filter, "captured-desc", not grouped, 60 rows, offset 0).
struct LibraryListArgs {
  std::optional<store::LibraryFilter> filter;
  std::optional<store::LibrarySort> sort;
  std::optional<bool> group_by_device;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

inline constexpr uint64_t kDefaultListLimit = 60;

struct DeviceCount {
  std::string device;
  int64_t count = 0;
  bool operator==(const DeviceCount&) const = default;
};

struct LibraryCounts {
  int64_t total = 0;
  // One per source kind, in declaration order (the JSON object lists them by
  // kind text).
  std::vector<std::pair<store::SourceKind, int64_t>> by_kind;
  std::vector<DeviceCount> by_device;  // ascending device text, none empty
  int64_t starred = 0;
  int64_t trashed = 0;  // the whole Trash, whatever the filter
  bool operator==(const LibraryCounts&) const = default;
};

// {total, byKind, byDevice, starred, trashed}.
Json library_counts_to_json(const LibraryCounts& c);

// Whether a call asks for the launch page: not grouped, newest first, from
// the start, empty filter, and no more rows than the launch page holds (it
// is then cut to the limit).
bool asks_for_launch_page(const LibraryListArgs& args);

// The LibraryPage. The default request takes the launch page once when the
// warm-up stored one (without touching the archive); otherwise the archive
// answers the page and its total.
Result<Json> library_list(store::ArchiveDb& db, store::LaunchCache& warm,
                          const LibraryListArgs& args);

Result<LibraryCounts> count_library(store::Connection& conn, const store::LibraryFilter& filter);
Result<Json> library_counts(store::ArchiveDb& db, const store::LibraryFilter& filter);

// Every id the filter selects, in the order of the library list, unpaged.
Result<Json> document_ids(store::ArchiveDb& db, const store::LibraryFilter& filter,
                          store::LibrarySort sort, bool group_by_device);

// The vendor text escaped for LIKE ... ESCAPE '\': "\" doubled first, then
// "%" and "_" each behind a "\".
std::string escape_like(std::string_view text);
// LibraryRows of every note (trashed ones too) whose ledger names the vendor
// (ASCII letter case ignored), newest capture first.
Result<Json> seen_by_vendor(store::ArchiveDb& db, std::string_view vendor);

}  // namespace bm::library
