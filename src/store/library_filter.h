// The library filter and sort: the record the library, search and answering
// read from the front end, its JSON reader, and its translation into the
// condition, order and paged list query over documents joined to sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/documents.h"
#include "store/records.h"
#include "store/sql_params.h"

namespace bm::store {

class Connection;

enum class TrashScope { Live, Trashed, Both };
enum class LibrarySort { CapturedDesc, CapturedAsc, TitleAsc, DurationDesc };

std::string_view to_text(TrashScope v);
std::string_view to_text(LibrarySort v);
std::optional<TrashScope> parse_trash_scope(std::string_view text);
std::optional<LibrarySort> parse_library_sort(std::string_view text);

// Fields in declaration order (the positional JSON form follows it). Empty
// lists and false flags select nothing away.
struct LibraryFilter {
  std::vector<std::string> source_ids;
  std::vector<SourceKind> kinds;
  std::vector<Modality> modalities;
  std::vector<std::string> folder_ids;
  std::optional<int64_t> captured_after;
  std::optional<int64_t> captured_before;
  bool starred_only = false;
  bool has_summary = false;
  std::optional<int64_t> arrived_after;
  std::optional<int64_t> arrived_before;
  TrashScope trash = TrashScope::Live;
  std::vector<DocumentStatus> statuses;
  bool no_transcript = false;
  std::vector<std::string> tags;
  std::vector<std::string> speakers;
  bool operator==(const LibraryFilter&) const = default;
};

// The filter as an object with every key, in declaration order.
Json library_filter_to_json(const LibraryFilter& f);

// Reads a filter value: null is absent; an object is read by key (unknown
// keys ignored, missing keys defaulted); an array positionally, at most
// fifteen elements. Errors are Json errors carrying the reader's description
// ("invalid type: ...", "unknown variant ...").
Result<std::optional<LibraryFilter>> read_library_filter(const Json& value);
// Reads a sort value: null is absent, a text must name one of the four sorts.
Result<std::optional<LibrarySort>> read_library_sort(const Json& value);
// Commands read both through app::library_filter_arg and library_sort_arg,
// which word a fault as the command's argument error.

// A condition over `documents d JOIN sources s ON s.id = d.source_id` and its
// parameters in placeholder order.
struct FilterSql {
  std::string condition;
  std::vector<SqlParam> params;
};

FilterSql document_filter_sql(const LibraryFilter& filter);
// The text that follows ORDER BY.
std::string document_sort_sql(LibrarySort sort, bool grouped_by_device);
// Appends "column IN (?,?...)" and the values; an empty list appends nothing.
void push_in_clause(std::string_view column, const std::vector<std::string>& values,
                    std::vector<std::string>& conditions, std::vector<SqlParam>& params);
// Appends `format` with its "{}" filled by one placeholder per value, and the
// values; an empty list appends nothing.
void push_in_exists(std::string_view format, const std::vector<std::string>& values,
                    std::vector<std::string>& conditions, std::vector<SqlParam>& params);
// Appends `condition` (one "?") and the value when there is one.
void push_bound(const char* condition, const std::optional<int64_t>& value,
                std::vector<std::string>& conditions, std::vector<SqlParam>& params);
// The stored texts of enum values, in order.
template <typename E>
std::vector<std::string> enum_texts(const std::vector<E>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto v : values) out.emplace_back(to_text(v));
  return out;
}
// A ready note that is not typed text and whose preview is blank.
std::string no_transcript_condition();

// The device of a document of `sources s`: the two reMarkable kinds read as
// "remarkable", the two HiDock kinds as "hi-dock", every other kind as itself.
inline constexpr const char* kDeviceGroupSql =
    "CASE WHEN s.kind IN ('re-markable', 're-markable-usb') THEN 'remarkable' "
    "WHEN s.kind IN ('hi-dock', 'hi-dock-usb') THEN 'hi-dock' ELSE s.kind END";
// The same folding for a kind text already read.
std::string_view device_group(std::string_view kind_text);

// What a library row reads of `documents d` and `sources s`.
const std::string& library_row_columns_sql();
// The library row query without its condition: the columns LibraryRow is read
// from, over `documents d JOIN sources s ON s.id = d.source_id`. Callers append
// " WHERE ... ORDER BY ..." and read the rows with collect_library_rows.
const std::string& library_row_select_sql();

// One page of the library list, in order. Counts above the signed 64-bit
// range are clamped to it, so no value can read as SQLite's "no limit".
Result<std::vector<LibraryRow>> list_documents(Connection& conn, const LibraryFilter& filter,
                                               LibrarySort sort, bool grouped_by_device,
                                               uint64_t limit, uint64_t offset);

}  // namespace bm::store
