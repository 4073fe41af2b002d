// The library filter as SQL: the condition (fixed fragments and "?" only, every
// value bound), the orders, and the paged list of library rows.
#include <fmt/format.h>

#include "store/archive_db.h"
#include "store/library_filter.h"
#include "store/sources.h"

namespace bm::store {

namespace {

// White space trimmed from a preview before it counts as empty: U+0009..U+000D,
// U+0020, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 and U+FEFF.
constexpr const char* kBlankChars =
    "char(9,10,11,12,13,32,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202,"
    "8232,8233,8239,8287,12288,65279)";

}  // namespace

// Must fold the same kinds as kDeviceGroupSql, or groups named here would differ from those the
// query sorts by. A kind that is not folded comes back as a view of the caller's own text and
// lives no longer than it.
std::string_view device_group(std::string_view kind) {
  if (kind == "re-markable" || kind == "re-markable-usb") return "remarkable";
  if (kind == "hi-dock" || kind == "hi-dock-usb") return "hi-dock";
  return kind;
}

const std::string& library_row_columns_sql() {
  // Column order matters to code that reads by index: d.id is 0, s.kind 3, d.starred 9, tags 10
  // and preview 11.
  static const std::string sql = fmt::format(
      "d.id, d.title, d.source_id, s.kind, d.modality, d.status, d.captured_at, "
      "d.duration_ms, d.page_count, d.starred, {} AS tags, {} AS preview",
      kDocumentTagsSql, kDocumentPreviewSql);
  return sql;
}

const std::string& library_row_select_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM documents d JOIN sources s ON s.id = d.source_id", library_row_columns_sql());
  return sql;
}

void push_in_exists(std::string_view format, const std::vector<std::string>& values,
                    std::vector<std::string>& conditions, std::vector<SqlParam>& params) {
  // An empty list must add no condition, because an IN over nothing would admit no document at
  // all.
  if (values.empty()) return;
  // fmt::runtime is needed as the pattern is a parameter and cannot be checked at compile time. It
  // must hold a single "{}".
  conditions.push_back(fmt::format(fmt::runtime(format), placeholders(values.size())));
  params.insert(params.end(), values.begin(), values.end());
}

void push_bound(const char* condition, const std::optional<int64_t>& value,
                std::vector<std::string>& conditions, std::vector<SqlParam>& params) {
  // Tests for presence, not for zero, so a bound of 0 is still applied.
  if (!value) return;
  conditions.emplace_back(condition);
  params.emplace_back(*value);
}

std::string no_transcript_condition() {
  // COALESCE turns a missing preview into '', since a NULL would make the comparison unknown and
  // drop the row. trim strips only the ends, so a preview of a line feed and two spaces counts as
  // blank and "a b" does not.
  return fmt::format(
      "d.status = 'ready' AND d.modality <> 'text' AND trim(COALESCE({}, ''), {}) = ''",
      kDocumentPreviewSql, kBlankChars);
}

void push_in_clause(std::string_view column, const std::vector<std::string>& values,
                    std::vector<std::string>& conditions, std::vector<SqlParam>& params) {
  if (values.empty()) return;
  conditions.push_back(fmt::format("{} IN ({})", column, placeholders(values.size())));
  params.insert(params.end(), values.begin(), values.end());
}

// Each step pushes its condition and its values together, as the "?" are matched by position. One
// kind and two tags on live notes give the deleted_at test, one "?" for the kind and two for the
// tags, with three parameters in that order. Moving a condition without its values would bind them
// to the wrong column.
FilterSql document_filter_sql(const LibraryFilter& f) {
  std::vector<std::string> conds;
  std::vector<SqlParam> params;

  // TrashScope::Both adds neither condition.
  if (f.trash == TrashScope::Live) conds.emplace_back("d.deleted_at IS NULL");
  if (f.trash == TrashScope::Trashed) conds.emplace_back("d.deleted_at IS NOT NULL");

  if (!f.source_ids.empty()) {
    // Owned by one of the sources, or found on disk under the folder of one
    // of them that is a watched folder.
    std::string ph = placeholders(f.source_ids.size());
    // {0} is used twice, so the ids are bound twice below: two ids make four "?" and four
    // parameters. The outer brackets keep the OR from reaching past this condition once all are
    // joined with AND.
    conds.push_back(fmt::format(
        "(d.source_id IN ({0}) OR EXISTS (SELECT 1 FROM sources fs JOIN document_locations l "
        "ON l.doc_id = d.id WHERE fs.id IN ({0}) AND {1}))",
        ph, folder_covers_location_sql("fs", "l")));
    params.insert(params.end(), f.source_ids.begin(), f.source_ids.end());
    params.insert(params.end(), f.source_ids.begin(), f.source_ids.end());
  }
  // The one condition on the source's row (list_documents joins it for this).
  push_in_clause("s.kind", enum_texts(f.kinds), conds, params);
  push_in_clause("d.modality", enum_texts(f.modalities), conds, params);
  push_in_clause("d.status", enum_texts(f.statuses), conds, params);
  // Any one of the listed tags is enough. EXISTS keeps a document with several of them to one row,
  // where a join would repeat it.
  push_in_exists(
      "EXISTS (SELECT 1 FROM document_tags dt WHERE dt.doc_id = d.id AND dt.tag IN ({}))",
      f.tags, conds, params);
  push_in_exists(
      "EXISTS (SELECT 1 FROM folder_documents fd WHERE fd.doc_id=d.id AND fd.folder_id IN ({}))",
      f.folder_ids, conds, params);
  push_in_exists(
      "EXISTS (SELECT 1 FROM speaker_names sn WHERE sn.doc_id = d.id AND sn.name IN ({}))",
      f.speakers, conds, params);
  // Both capture bounds are inclusive, while the arrival bounds below leave out the upper end:
  // arrivals from 100 to 200 admit 199 but not 200.
  push_bound("d.captured_at >= ?", f.captured_after, conds, params);
  push_bound("d.captured_at <= ?", f.captured_before, conds, params);
  if (f.starred_only) conds.emplace_back("d.starred = 1");
  if (f.has_summary) conds.emplace_back("EXISTS (SELECT 1 FROM summaries sm WHERE sm.doc_id = d.id)");
  if (f.no_transcript) conds.push_back(no_transcript_condition());
  push_bound("d.created_at >= ?", f.arrived_after, conds, params);
  push_bound("d.created_at < ?", f.arrived_before, conds, params);

  FilterSql out;
  // Keeps the condition usable after WHERE, and open to a further " AND ...", when the scope is
  // Both and nothing else is set.
  if (conds.empty()) {
    out.condition = "1=1";
  } else {
    for (size_t i = 0; i < conds.size(); ++i) {
      if (i) out.condition += " AND ";
      out.condition += conds[i];
    }
  }
  out.params = std::move(params);
  return out;
}

std::string document_sort_sql(LibrarySort sort, bool grouped_by_device) {
  // The id settles equal capture times, so their order is fixed and pages cut by offset do not
  // overlap on unchanged data.
  const char* order = "d.captured_at DESC, d.id DESC";
  switch (sort) {
    case LibrarySort::CapturedDesc:
      order = "d.captured_at DESC, d.id DESC";
      break;
    case LibrarySort::CapturedAsc:
      order = "d.captured_at ASC, d.id ASC";
      break;
    case LibrarySort::TitleAsc:
      order = "d.title COLLATE NOCASE ASC";
      break;
    case LibrarySort::DurationDesc:
      order = "d.duration_ms DESC NULLS LAST";
      break;
  }
  if (!grouped_by_device) return order;
  // The device group leads and is ascending even when the order within it is descending.
  return fmt::format("{} ASC, {}", kDeviceGroupSql, order);
}

}  // namespace bm::store
