// Invariants of the library filter reader and its SQL condition on any input.
#include <algorithm>
#include <string_view>

#include "core/json.h"
#include "fuzz_checks.h"
#include "store/library_filter.h"

namespace bm::fuzz {

std::optional<std::string> check_library_filter(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = parse_json_strict(text);
  if (!json) return std::nullopt;
  auto filter = store::read_library_filter(*json);
  if (!filter) {
    if (filter.error().kind() != ErrorKind::Json) return "a bad filter is not a Json error";
    return std::nullopt;
  }
  if (!*filter) return json->is_null() ? std::nullopt : std::optional<std::string>("non-null read as absent");

  Json written = store::library_filter_to_json(**filter);
  auto back = store::read_library_filter(written);
  if (!back || !*back) return "written filter does not read back";
  if (**back != **filter) return "written filter reads back differently";

  // The SQL text may depend on which parts are set and on list sizes, never
  // on the values: the same filter with every value replaced gives the same
  // text, with one placeholder per parameter.
  auto sql = store::document_filter_sql(**filter);
  auto marks = static_cast<size_t>(std::count(sql.condition.begin(), sql.condition.end(), '?'));
  if (marks != sql.params.size()) return "placeholders and parameters differ in number";
  store::LibraryFilter blank = **filter;
  for (auto* list : {&blank.source_ids, &blank.folder_ids, &blank.tags, &blank.speakers})
    for (auto& v : *list) v.assign(1, 'v');
  for (auto* time : {&blank.captured_after, &blank.captured_before, &blank.arrived_after, &blank.arrived_before})
    if (*time) *time = 0;
  if (store::document_filter_sql(blank).condition != sql.condition) return "a value changed the SQL text";
  return std::nullopt;
}

}  // namespace bm::fuzz
