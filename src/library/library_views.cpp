// Lists and counts of the library view over the store's filter SQL. The
// counts come from one grouped pass instead of one count per kind: grouping
// by kind over the filter without its kind list gives every byKind member,
// and the members the filter's kinds admit sum to the total, the starred
// count and the device counts.
#include "library/library_views.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "store/documents.h"
#include "store/library_counts.h"
#include "store/sql_params.h"

namespace bm::library {

using store::Connection;
using store::LibraryFilter;
using store::LibrarySort;
using store::SourceKind;

namespace {

constexpr SourceKind kAllKinds[] = {
    SourceKind::Plaud,     SourceKind::HiDock,   SourceKind::HiDockUsb,   SourceKind::ReMarkable,
    SourceKind::ReMarkableUsb, SourceKind::Inq, SourceKind::LocalFolder, SourceKind::Recorder,
    SourceKind::Authored,  SourceKind::Sample,
};

Json rows_to_json(const std::vector<store::LibraryRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(store::library_row_to_json(r));
  return out;
}

}  // namespace

Json library_counts_to_json(const LibraryCounts& c) {
  std::vector<std::pair<std::string_view, int64_t>> kinds;
  for (const auto& [kind, n] : c.by_kind) kinds.emplace_back(store::to_text(kind), n);
  std::sort(kinds.begin(), kinds.end());
  Json by_kind = Json::object();
  for (const auto& [text, n] : kinds) by_kind[std::string(text)] = n;
  Json by_device = Json::array();
  for (const auto& d : c.by_device) {
    Json o = Json::object();
    o["device"] = d.device;
    o["count"] = d.count;
    by_device.push_back(std::move(o));
  }
  Json o = Json::object();
  o["total"] = c.total;
  o["byKind"] = std::move(by_kind);
  o["byDevice"] = std::move(by_device);
  o["starred"] = c.starred;
  o["trashed"] = c.trashed;
  return o;
}

bool asks_for_launch_page(const LibraryListArgs& args) {
  // The launch page holds the first rows of the default list; a request for
  // more rows than it holds needs the archive.
  return !args.group_by_device.value_or(false) &&
         args.sort.value_or(LibrarySort::CapturedDesc) == LibrarySort::CapturedDesc &&
         args.offset.value_or(0) == 0 && args.filter.value_or(LibraryFilter{}) == LibraryFilter{} &&
         args.limit.value_or(kDefaultListLimit) <= store::kLaunchPageSize;
}

Result<Json> library_list(store::ArchiveDb& db, store::LaunchCache& warm,
                          const LibraryListArgs& args) {
  // The slot's lock is taken and released before the archive lock.
  if (asks_for_launch_page(args))
    if (auto page = warm.take_page()) {
      const uint64_t limit = args.limit.value_or(kDefaultListLimit);
      if (page->rows.size() > limit) page->rows.resize(limit);
      return store::library_page_to_json(*page);
    }
  const LibraryFilter filter = args.filter.value_or(LibraryFilter{});
  store::LibraryPage page;
  page.offset = args.offset.value_or(0);
  {
    // A page under a filter reads from tens to thousands of index entries:
    // on the quick reader every quick command sent behind it would wait.
    auto conn = db.read_aside();
    BM_TRY(page.rows, store::list_documents(*conn, filter,
                                            args.sort.value_or(LibrarySort::CapturedDesc),
                                            args.group_by_device.value_or(false),
                                            args.limit.value_or(kDefaultListLimit), page.offset));
    BM_TRY(page.total, store::count_documents_where(*conn, filter));
  }
  return store::library_page_to_json(page);
}

Result<LibraryCounts> count_library(Connection& conn, const LibraryFilter& filter) {
  LibraryFilter any_kind = filter;
  any_kind.kinds.clear();
  store::FilterSql where = store::document_filter_sql(any_kind);
  // The live notes of every kind, which the library asks for most, and the
  // live starred ones, of any modalities, come from the counts the archive
  // keeps per source (and modality), not from a pass over the notes (30 ms
  // at 100,000, longer during an import).
  // Any other filter counts per source first, then sums per kind: a join per
  // note made the count read each note's row. A tag list reads only the
  // notes it names. Without a kind in it, the filter names only the note's
  // own columns.
  LibraryFilter unstarred = any_kind;
  unstarred.starred_only = false;
  unstarred.modalities.clear();
  const bool kept = unstarred == LibraryFilter{};
  std::string counted_notes = "documents d";
  std::vector<store::SqlParam> params;
  std::string kept_modalities;
  if (kept && !any_kind.modalities.empty()) {
    std::vector<std::string> conds;
    store::push_in_clause("c.modality", store::enum_texts(any_kind.modalities), conds, params);
    kept_modalities = " WHERE " + conds.front();
  }
  if (!any_kind.tags.empty()) {
    counted_notes = store::tagged_rowids_sql(any_kind.tags.size()) + " tg CROSS JOIN documents d ON d.rowid = tg.r";
    params.assign(any_kind.tags.begin(), any_kind.tags.end());
  }
  if (!kept) params.insert(params.end(), where.params.begin(), where.params.end());
  BM_TRY(auto st, conn.prepare(
                      kept ? fmt::format("SELECT s.kind, sum({0}), sum(c.starred_live) FROM {1} c "
                                         "JOIN sources s ON s.id = c.source_id{2} GROUP BY s.kind",
                                         any_kind.starred_only ? "c.starred_live" : "c.live",
                                         store::kept_counts_table(any_kind), kept_modalities)
                           : fmt::format("SELECT s.kind, sum(t.n), sum(t.starred) FROM (SELECT d.source_id AS "
                                         "source_id, count(*) AS n, sum(CASE WHEN d.starred = 1 THEN 1 ELSE 0 END) "
                                         "AS starred FROM {} WHERE {} GROUP BY d.source_id) t "
                                         "JOIN sources s ON s.id = t.source_id GROUP BY s.kind",
                                         counted_notes, where.condition)));
  store::bind_params(st, params);
  std::map<std::string, std::pair<int64_t, int64_t>> per_kind;  // kind text -> (all, starred)
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    per_kind[st.col_text(0)] = {st.col_i64(1), st.col_i64(2)};
  }
  auto admitted = [&](const std::string& kind_text) {
    if (filter.kinds.empty()) return true;
    return std::any_of(filter.kinds.begin(), filter.kinds.end(),
                       [&](SourceKind k) { return store::to_text(k) == kind_text; });
  };

  LibraryCounts c;
  for (SourceKind k : kAllKinds) {
    auto it = per_kind.find(std::string(store::to_text(k)));
    c.by_kind.emplace_back(k, it == per_kind.end() ? 0 : it->second.first);
  }
  std::map<std::string, int64_t, std::less<>> devices;  // byte order, as SQL's ORDER BY
  for (const auto& [kind, n] : per_kind) {
    if (!admitted(kind)) continue;
    c.total += n.first;
    c.starred += n.second;
    devices[std::string(store::device_group(kind))] += n.first;
  }
  for (const auto& [device, n] : devices)
    if (n > 0) c.by_device.push_back({device, n});

  LibraryFilter trash;
  trash.trash = store::TrashScope::Trashed;
  BM_TRY(c.trashed, store::count_documents_where(conn, trash));
  return c;
}

Result<Json> library_counts(store::ArchiveDb& db, const LibraryFilter& filter) {
  LibraryCounts counts;
  {
    auto conn = db.read();
    BM_TRY(counts, count_library(*conn, filter));
  }
  return library_counts_to_json(counts);
}

Result<Json> document_ids(store::ArchiveDb& db, const LibraryFilter& filter, LibrarySort sort,
                          bool group_by_device) {
  store::FilterSql where = store::document_filter_sql(filter);
  std::string sql = fmt::format(
      "SELECT d.id FROM documents d JOIN sources s ON s.id = d.source_id WHERE {} ORDER BY {}",
      where.condition, store::document_sort_sql(sort, group_by_device));
  Json ids = Json::array();
  // A read of every note, run as a task: on the reader it would keep the
  // quick commands out of it for as long.
  auto conn = db.lock();
  BM_TRY(auto st, conn->prepare(sql));
  store::bind_params(st, where.params);
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    ids.push_back(st.col_text(0));
  }
  return ids;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

Result<Json> seen_by_vendor(store::ArchiveDb& db, std::string_view vendor) {
  // The ledger stores each entry as compact JSON, so the member reads "vendor":"x".
  std::string pattern = fmt::format("%\"vendor\":\"{}\"%", escape_like(vendor));
  std::vector<store::LibraryRow> rows;
  {
    auto conn = db.read();
    BM_TRY(auto st, conn->cached(store::library_row_select_sql() +
                                 " WHERE d.processed_by LIKE ?1 ESCAPE '\\' "
                                 "ORDER BY d.captured_at DESC"));
    st.bind(1, pattern);
    BM_TRY(rows, store::collect_library_rows(st));
  }
  return rows_to_json(rows);
}

}  // namespace bm::library
