// The library list's pages. A page is found first, as rowids, and only its
// own rows are read whole: every note the offset passes over costs an index
// entry, not a read of its row, its tags and its preview.
//
// Rowids come one of two ways. Walking the order's index and testing each
// note against the condition reads about (offset + limit) × all / matching
// entries: right when many notes match. When few do (a rare tag, a small
// source, a rare modality, a handful of starred notes, the Trash) that walk
// reads the whole index, so the page is drawn instead from an index that
// holds only the notes that may match, each tested against the whole
// condition and the matches put in order. Both give the same rows in the
// same order: equal titles or durations come by rowid either way, as the
// order's index holds them. The live notes of one source alone are walked
// in its range of an order's index of one source, and far into the notes in
// and out of the Trash, or into a modality nearly every note has, a page
// starts from the live note the offset reaches in the order's index (see
// live_from_position). Pages grouped by device walk the groups in order,
// each group's count saying how much of the offset it takes.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "store/archive_db.h"
#include "store/library_counts.h"
#include "store/library_filter.h"
#include "store/sources.h"

namespace bm::store {

namespace {

// The rows of the notes whose rowids ?1 lists (a JSON array), in its order.
const std::string& library_rows_by_rowid_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM json_each(?1) p CROSS JOIN documents d ON d.rowid = p.value "
      "JOIN sources s ON s.id = d.source_id ORDER BY p.key",
      library_row_columns_sql());
  return sql;
}

// The statement's first column, rowids, as a JSON array; empty when it has no rows.
Result<std::string> collect_rowids(Statement& st) {
  std::string rowids;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    rowids += rowids.empty() ? "[" : ",";
    rowids += std::to_string(st.col_i64(0));
  }
  if (!rowids.empty()) rowids += "]";
  return rowids;
}

// A FROM item yielding as `r` the rowid of every note the filter may admit,
// from an index that holds just those notes, with its parameters.
struct Candidates {
  std::string sql;
  std::vector<SqlParam> params;
};

// A watched folder's path as its range in an index of paths ("0" follows "/").
constexpr const char* kFolderRootSql =
    "(CASE WHEN fs.kind = 'local-folder' AND json_valid(fs.config) THEN rtrim(json_extract(fs.config, '$.path'), "
    "'/') END)";

std::optional<Candidates> candidates(const LibraryFilter& f, const std::vector<std::string>* owners) {
  Candidates c;
  auto take = [&c](const std::vector<std::string>& values, int times = 1) {
    for (int i = 0; i < times; ++i) c.params.insert(c.params.end(), values.begin(), values.end());
  };
  if (!f.tags.empty()) {
    c.sql = tagged_rowids_sql(f.tags.size());
    take(f.tags);
  } else if (owners) {
    c.sql = fmt::format("(SELECT rowid AS r FROM documents WHERE source_id IN ({}))", placeholders(owners->size()));
    take(*owners);
  } else if (f.starred_only) {
    c.sql = "(SELECT rowid AS r FROM documents WHERE starred = 1)";
  } else if (!f.source_ids.empty()) {
    // Its own notes, and the files found under a watched folder among them.
    c.sql = fmt::format(
        "(SELECT rowid AS r FROM documents WHERE source_id IN ({0}) UNION "
        "SELECT ld.rowid FROM sources fs CROSS JOIN document_locations l CROSS JOIN documents ld ON ld.id = l.doc_id "
        "WHERE fs.id IN ({0}) AND l.path >= {1} || '/' AND l.path < {1} || '0')",
        placeholders(f.source_ids.size()), kFolderRootSql);
    take(f.source_ids, 2);
  } else if (!f.modalities.empty()) {
    auto modalities = enum_texts(f.modalities);
    c.sql = fmt::format("(SELECT rowid AS r FROM documents INDEXED BY ix_doc_modality WHERE modality IN ({}))",
                        placeholders(modalities.size()));
    take(modalities);
  } else if (!f.kinds.empty()) {
    auto kinds = enum_texts(f.kinds);
    c.sql = fmt::format(
        "(SELECT kd.rowid AS r FROM sources ks CROSS JOIN documents kd ON kd.source_id = ks.id WHERE ks.kind IN ({}))",
        placeholders(kinds.size()));
    take(kinds);
  } else if (f.trash == TrashScope::Trashed) {
    c.sql = "(SELECT rowid AS r FROM documents WHERE deleted_at IS NOT NULL)";
  } else {
    return std::nullopt;
  }
  return c;
}

// A candidate costs a look-up or two and its place in the sort, about what
// a few entries of the walk cost.
constexpr double kCandidateCost = 4.0;

struct Scope {
  const LibraryFilter& filter;
  const std::vector<std::string>* owners = nullptr;  // a device group's sources
  std::optional<int64_t> matching;                      // the scope's count, when known
  const std::vector<std::string>* others = nullptr;  // every other source, with owners
};

// The notes of these sources, in and out of the Trash, from the kept counts.
Result<int64_t> notes_of(Connection& conn, const std::vector<std::string>& sources) {
  if (sources.empty()) return 0;
  BM_TRY(auto st, conn.prepare(fmt::format(
                      "SELECT COALESCE(sum(live + trashed), 0) FROM source_note_counts WHERE source_id IN ({})",
                      placeholders(sources.size()))));
  bind_params(st, std::vector<SqlParam>(sources.begin(), sources.end()));
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

// A page of live notes (of some modalities, or all) in capture order far
// from the start: the capture time at the offset and how many notes come
// before that time are read from the index of capture times alone, a fifth
// the size of the order's index, which holds each note's modality too; the
// order's index is then entered at that time. The same rows as walking the
// order's index over the whole offset: every note before the time comes
// before the page's first note, and the notes at that time follow in the
// order's own tie-break.
Result<std::string> live_page_from_capture_time(Connection& conn, const std::vector<Modality>& modalities,
                                                bool newest_first, uint64_t limit, uint64_t offset) {
  const char* dir = newest_first ? "DESC" : "ASC";
  const std::vector<std::string> texts = enum_texts(modalities);
  const std::vector<SqlParam> among_params(texts.begin(), texts.end());
  auto among_in = [&](const char* column) {
    return texts.empty() ? std::string() : fmt::format(" AND {} IN ({})", column, placeholders(texts.size()));
  };
  const std::string among = among_in("modality");
  // Fixed texts are kept; those with a list of modalities are prepared.
  auto statement = [&](const std::string& sql) { return texts.empty() ? conn.cached(sql) : conn.prepare(sql); };
  BM_TRY(auto at, statement(fmt::format("SELECT captured_at FROM documents INDEXED BY ix_doc_captured_time "
                                        "WHERE deleted_at IS NULL{} ORDER BY captured_at {} LIMIT 1 OFFSET ?",
                                        among, dir)));
  at.bind(bind_params(at, among_params), sql_count(offset));
  BM_TRY(bool found, at.step());
  if (!found) return std::string();
  const int64_t time = at.col_i64(0);
  at.reset();
  BM_TRY(auto before, statement(fmt::format("SELECT count(*) FROM documents INDEXED BY ix_doc_captured_time "
                                            "WHERE deleted_at IS NULL{} AND captured_at {} ?",
                                            among, newest_first ? ">" : "<")));
  before.bind(bind_params(before, among_params), time);
  BM_TRY(bool counted, before.step());
  const int64_t passed = counted ? before.col_i64(0) : 0;
  before.reset();
  BM_TRY(auto st, statement(fmt::format("SELECT d.rowid FROM documents d INDEXED BY ix_doc_captured "
                                        "WHERE d.deleted_at IS NULL{0} AND d.captured_at {1} ? "
                                        "ORDER BY d.captured_at {2}, d.id {2} LIMIT ? OFFSET ?",
                                        among_in("d.modality"),
                                        newest_first ? "<=" : ">=", dir)));
  int next = bind_params(st, among_params);
  st.bind(next, time);
  st.bind(next + 1, sql_count(limit));
  st.bind(next + 2, static_cast<int64_t>(offset) - passed);
  return collect_rowids(st);
}

// The one source whose live notes, and nothing else, a page lists: a device
// group with no filter where one source alone holds live notes (the folders'
// group holds the built-in folder source too), or a filter of one
// source under whose folder no other source's note lies. Its notes are one
// range of each of its order's indexes of one source.
Result<std::optional<std::string>> sole_source(Connection& conn, const Scope& scope) {
  const LibraryFilter& f = scope.filter;
  if (scope.owners) {
    if (f != LibraryFilter{}) return std::optional<std::string>();
    if (scope.owners->size() == 1) return std::optional(scope.owners->front());
    BM_TRY(auto st, conn.prepare(fmt::format(
                        "SELECT source_id FROM source_note_counts WHERE source_id IN ({}) AND live > 0 LIMIT 2",
                        placeholders(scope.owners->size()))));
    bind_params(st, std::vector<SqlParam>(scope.owners->begin(), scope.owners->end()));
    std::vector<std::string> holding;
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      holding.push_back(st.col_text(0));
    }
    if (holding.size() == 1) return std::optional(std::move(holding.front()));
    return std::optional<std::string>();
  }
  if (f.source_ids.size() != 1 || f != LibraryFilter{.source_ids = f.source_ids}) return std::optional<std::string>();
  BM_TRY(auto st, conn.cached(
                      fmt::format("SELECT {} FROM sources s WHERE s.id = ?1", live_documents_found_in_folder_sql())));
  st.bind(1, f.source_ids.front());
  BM_TRY(bool row, st.step());
  const bool found_elsewhere = row && st.col_i64(0) > 0;
  st.reset();
  if (found_elsewhere) return std::optional<std::string>();
  return std::optional(f.source_ids.front());
}

// A page of one source's live notes, walked from its range of the order's
// index of one source, from the index alone.
Result<std::string> sole_source_page(Connection& conn, const std::string& source, LibrarySort sort,
                                     uint64_t limit, uint64_t offset) {
  const char* index = sort == LibrarySort::TitleAsc       ? "ix_doc_source_title"
                      : sort == LibrarySort::DurationDesc ? "ix_doc_source_duration"
                                                          : "ix_doc_source_captured";
  const bool ties = sort == LibrarySort::TitleAsc || sort == LibrarySort::DurationDesc;
  BM_TRY(auto st, conn.cached(fmt::format("SELECT d.rowid FROM documents d INDEXED BY {} "
                                          "WHERE d.source_id = ? AND d.deleted_at IS NULL "
                                          "ORDER BY {}{} LIMIT ? OFFSET ?",
                                          index, document_sort_sql(sort, false), ties ? ", d.rowid" : "")));
  st.bind(1, source);
  st.bind(2, sql_count(limit));
  st.bind(3, sql_count(offset));
  return collect_rowids(st);
}

// A condition on the live notes (" AND ..."), with its parameters.
struct LiveArm {
  std::string condition;
  std::vector<SqlParam> params;
};

// Where the page of every note, in and out of the Trash, starts among the
// live ones: at most as many notes as the Trash holds before the offset are
// in the Trash, so the live note that many before the offset is read from
// the order's index alone, and the live part is merged from that note on
// (each order with its tie-break is a total order, so the notes passed over
// are exactly those before it). The arms of the live part from there and
// how many live notes precede it; nothing when no live note is passed over.
struct LiveFrom {
  std::vector<LiveArm> arms;
  uint64_t passed = 0;
};

// The arms of the live notes from the one at `at` in the order's index on,
// read from that index alone; nothing when there are not that many.
Result<std::optional<std::vector<LiveArm>>> live_from_position(Connection& conn, LibrarySort sort, uint64_t at) {
  const char* sql = nullptr;
  switch (sort) {
    case LibrarySort::CapturedDesc:
      sql = "SELECT captured_at, id FROM documents INDEXED BY ix_doc_captured WHERE deleted_at IS NULL "
            "ORDER BY captured_at DESC, id DESC LIMIT 1 OFFSET ?1";
      break;
    case LibrarySort::CapturedAsc:
      sql = "SELECT captured_at, id FROM documents INDEXED BY ix_doc_captured WHERE deleted_at IS NULL "
            "ORDER BY captured_at ASC, id ASC LIMIT 1 OFFSET ?1";
      break;
    case LibrarySort::TitleAsc:
      sql = "SELECT title, rowid FROM documents INDEXED BY ix_doc_title WHERE deleted_at IS NULL "
            "ORDER BY title COLLATE NOCASE, rowid LIMIT 1 OFFSET ?1";
      break;
    case LibrarySort::DurationDesc:
      sql = "SELECT duration_ms, rowid FROM documents INDEXED BY ix_doc_duration WHERE deleted_at IS NULL "
            "ORDER BY duration_ms DESC, rowid LIMIT 1 OFFSET ?1";
      break;
  }
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, sql_count(at));
  BM_TRY(bool found, st.step());
  if (!found) return std::optional<std::vector<LiveArm>>();
  std::vector<LiveArm> arms;
  switch (sort) {
    case LibrarySort::CapturedDesc:
    case LibrarySort::CapturedAsc: {
      const bool desc = sort == LibrarySort::CapturedDesc;
      const int64_t time = st.col_i64(0);
      arms.push_back({fmt::format(" AND d.captured_at {} ? AND (d.captured_at {} ? OR d.id {} ?)",
                                  desc ? "<=" : ">=", desc ? "<" : ">", desc ? "<=" : ">="),
                      {time, time, st.col_text(1)}});
      break;
    }
    case LibrarySort::TitleAsc: {
      const std::string title = st.col_text(0);
      arms.push_back({" AND d.title COLLATE NOCASE >= ? AND (d.title COLLATE NOCASE > ? OR d.rowid >= ?)",
                      {title, title, st.col_i64(1)}});
      break;
    }
    case LibrarySort::DurationDesc: {
      // Notes without a duration come last, by rowid.
      const int64_t rowid = st.col_i64(1);
      if (st.col_is_null(0)) {
        arms.push_back({" AND d.duration_ms IS NULL AND d.rowid >= ?", {rowid}});
      } else {
        const int64_t ms = st.col_i64(0);
        arms.push_back({" AND d.duration_ms <= ? AND (d.duration_ms < ? OR d.rowid >= ?)", {ms, ms, rowid}});
        arms.push_back({" AND d.duration_ms IS NULL", {}});
      }
      break;
    }
  }
  st.reset();
  return std::optional(std::move(arms));
}

Result<std::optional<LiveFrom>> live_from_key(Connection& conn, LibrarySort sort, uint64_t offset) {
  BM_TRY(int64_t trashed, count_documents_where(conn, LibraryFilter{.trash = TrashScope::Trashed}));
  const uint64_t at = offset > static_cast<uint64_t>(trashed) ? offset - static_cast<uint64_t>(trashed) : 0;
  if (at == 0) return std::optional<LiveFrom>();
  BM_TRY(auto arms, live_from_position(conn, sort, at));
  if (!arms) return std::optional<LiveFrom>();
  return std::optional(LiveFrom{.arms = std::move(*arms), .passed = at});
}

// A page in capture order of the live notes of modalities that nearly every
// live note has, far from the start: the live note at the offset among all
// of them is read from the order's index alone, and the few of the other
// modalities before it (through the index of modalities) say how far past
// it the page starts; only from there are rows read to ask their modality.
// Nothing when the other modalities are too many for that.
Result<std::optional<std::string>> page_past_other_modalities(Connection& conn, const std::vector<Modality>& among,
                                                              LibrarySort sort, uint64_t limit, uint64_t offset) {
  std::vector<std::string> others;
  for (Modality m : {Modality::Audio, Modality::Ink, Modality::Text})
    if (std::find(among.begin(), among.end(), m) == among.end()) others.emplace_back(to_text(m));
  if (others.empty()) return std::optional<std::string>();
  const std::vector<SqlParam> other_params(others.begin(), others.end());
  BM_TRY(auto kept, conn.prepare(fmt::format(
                        "SELECT COALESCE(sum(live), 0) FROM modality_note_counts WHERE modality IN ({})",
                        placeholders(others.size()))));
  bind_params(kept, other_params);
  BM_TRY(bool counted, kept.step());
  const int64_t other_notes = counted ? kept.col_i64(0) : 0;
  if (static_cast<double>(other_notes) * kCandidateCost >= static_cast<double>(offset))
    return std::optional<std::string>();
  BM_TRY(auto arms, live_from_position(conn, sort, offset));
  if (!arms) return std::optional(std::string());  // fewer live notes than the offset
  const LiveArm& from = arms->front();
  BM_TRY(auto before, conn.prepare(fmt::format(
                          "SELECT count(*) FROM documents d INDEXED BY ix_doc_modality "
                          "WHERE d.modality IN ({}) AND d.deleted_at IS NULL AND NOT (1=1{})",
                          placeholders(others.size()), from.condition)));
  bind_params(before, from.params, bind_params(before, other_params));
  BM_TRY(bool row, before.step());
  const int64_t passed_over = row ? before.col_i64(0) : 0;
  const std::vector<std::string> texts = enum_texts(among);
  BM_TRY(auto st, conn.prepare(fmt::format("SELECT d.rowid FROM documents d INDEXED BY ix_doc_captured "
                                           "WHERE d.deleted_at IS NULL AND d.modality IN ({}){} "
                                           "ORDER BY {} LIMIT ? OFFSET ?",
                                           placeholders(texts.size()), from.condition,
                                           document_sort_sql(sort, false))));
  int next = bind_params(st, from.params, bind_params(st, std::vector<SqlParam>(texts.begin(), texts.end())));
  st.bind(next, sql_count(limit));
  st.bind(next + 1, passed_over);
  BM_TRY(auto rowids, collect_rowids(st));
  return std::optional(std::move(rowids));
}

// The page's rowids as a JSON array, empty when there are none.
Result<std::string> page_rowids(Connection& conn, const Scope& scope, LibrarySort sort, uint64_t limit,
                                uint64_t offset) {
  const LibraryFilter& filter = scope.filter;
  if (limit == 0 || (scope.matching && offset >= static_cast<uint64_t>(*scope.matching))) return std::string();
  std::optional<Candidates> from = candidates(filter, scope.owners);
  bool drawn = false;
  double walked = 0;
  if (from && (scope.matching || counted_without_a_pass(filter, scope.owners != nullptr))) {
    int64_t matching = 0;
    if (scope.matching) {
      matching = *scope.matching;
    } else {
      BM_TRY(matching, count_documents_where(conn, filter));
    }
    if (offset >= static_cast<uint64_t>(matching)) return std::string();
    BM_TRY(int64_t all, count_documents_where(conn, LibraryFilter{.trash = filter.trash}));
    walked = (static_cast<double>(offset) + static_cast<double>(limit)) * static_cast<double>(all) /
                          static_cast<double>(matching);
    drawn = static_cast<double>(matching) * kCandidateCost < walked;
  }
  if (!drawn) {
    BM_TRY(auto sole, sole_source(conn, scope));
    if (sole) return sole_source_page(conn, *sole, sort, limit, offset);
  }
  if (!drawn && offset > 0 && !scope.owners && !filter.modalities.empty() &&
      filter == LibraryFilter{.modalities = filter.modalities} &&
      (sort == LibrarySort::CapturedDesc || sort == LibrarySort::CapturedAsc)) {
    BM_TRY(auto page, page_past_other_modalities(conn, filter.modalities, sort, limit, offset));
    if (page) return std::move(*page);
  }
  if (!drawn && offset > 0 && !scope.owners &&
      filter == LibraryFilter{.modalities = filter.modalities} &&
      (sort == LibrarySort::CapturedDesc || sort == LibrarySort::CapturedAsc))
    return live_page_from_capture_time(conn, filter.modalities, sort == LibrarySort::CapturedDesc, limit, offset);

  // The condition, with the device group's part: what each note is tested against.
  FilterSql where = document_filter_sql(filter);
  std::string tested = where.condition;
  std::vector<SqlParam> tested_params = where.params;
  if (scope.owners) {
    // A walk asks each note's row for its source; where the other groups hold
    // few notes, it rather passes over theirs by rowid, from the index alone.
    int64_t others = -1;
    if (!drawn && scope.others) {
      BM_TRY(others, notes_of(conn, *scope.others));
    }
    if (others >= 0 && static_cast<double>(others) * kCandidateCost < walked) {
      if (others > 0) {
        tested += fmt::format(" AND d.rowid NOT IN (SELECT rowid FROM documents WHERE source_id IN ({}))",
                              placeholders(scope.others->size()));
        tested_params.insert(tested_params.end(), scope.others->begin(), scope.others->end());
      }
    } else {
      tested += fmt::format(" AND d.source_id IN ({})", placeholders(scope.owners->size()));
      tested_params.insert(tested_params.end(), scope.owners->begin(), scope.owners->end());
    }
  }
  // The join to sources is made only where the condition reads the source;
  // every note has its source (a foreign key).
  const char* join = filter.kinds.empty() ? "" : " JOIN sources s ON s.id = d.source_id";
  // Ties by rowid, as the order's index holds them.
  const bool ties = sort == LibrarySort::TitleAsc || sort == LibrarySort::DurationDesc;

  std::vector<SqlParam> params;
  std::string sql;
  if (!drawn && filter.trash == TrashScope::Both) {
    // No index holds notes in and out of the Trash in one order: each part is
    // read in order from its own range of the order's index (the Trash's few
    // notes put in order), and the two are merged; far from the start the
    // live part starts from the note the offset reaches (live_from_key).
    const char* keys = "d.captured_at, d.id";
    const char* order = "2 DESC, 3 DESC";
    switch (sort) {
      case LibrarySort::CapturedDesc:
        break;
      case LibrarySort::CapturedAsc:
        order = "2 ASC, 3 ASC";
        break;
      case LibrarySort::TitleAsc:
        keys = "d.title COLLATE NOCASE";
        order = "2 ASC, 1";
        break;
      case LibrarySort::DurationDesc:
        keys = "d.duration_ms";
        order = "2 DESC NULLS LAST, 1";
        break;
    }
    std::vector<LiveArm> live = {LiveArm{}};
    if (offset > 0 && !scope.owners && filter == LibraryFilter{.trash = TrashScope::Both}) {
      BM_TRY(auto from, live_from_key(conn, sort, offset));
      if (from) {
        live = std::move(from->arms);
        offset -= from->passed;
      }
    }
    sql = "SELECT r FROM (";
    for (const LiveArm& arm : live) {
      sql += fmt::format(
          "SELECT d.rowid AS r, {0} FROM documents d{1} WHERE d.deleted_at IS NULL{2} AND {3} UNION ALL ", keys,
          join, arm.condition, tested);
      params.insert(params.end(), arm.params.begin(), arm.params.end());
      params.insert(params.end(), tested_params.begin(), tested_params.end());
    }
    sql += fmt::format("SELECT d.rowid, {0} FROM documents d{1} WHERE d.deleted_at IS NOT NULL AND {2} "
                       "ORDER BY {3} LIMIT ? OFFSET ?)",
                       keys, join, tested, order);
    params.insert(params.end(), tested_params.begin(), tested_params.end());
  } else {
    sql = "SELECT d.rowid FROM ";
    if (drawn) {
      sql += from->sql + " p CROSS JOIN documents d ON d.rowid = p.r";
      params = std::move(from->params);
    } else {
      sql += "documents d";
    }
    sql += join;
    sql += " WHERE " + tested;
    params.insert(params.end(), tested_params.begin(), tested_params.end());
    sql += " ORDER BY " + document_sort_sql(sort, false);
    if (ties) sql += ", d.rowid";
    sql += " LIMIT ? OFFSET ?";
  }

  // The text varies with the list lengths, so it is prepared rather than cached.
  BM_TRY(auto st, conn.prepare(sql));
  int next = bind_params(st, params);
  st.bind(next, sql_count(limit));
  st.bind(next + 1, sql_count(offset));
  return collect_rowids(st);
}

Result<std::vector<LibraryRow>> rows_of(Connection& conn, const std::string& rowids) {
  if (rowids.empty()) return std::vector<LibraryRow>{};
  BM_TRY(auto st, conn.cached(library_rows_by_rowid_sql()));
  st.bind(1, rowids);
  return collect_library_rows(st);
}

// One statement over every note, in device order and the sort within: for a
// filter whose groups could only be counted by reading every note.
Result<std::vector<LibraryRow>> grouped_in_one_sort(Connection& conn, const LibraryFilter& filter,
                                                    LibrarySort sort, uint64_t limit, uint64_t offset) {
  FilterSql where = document_filter_sql(filter);
  BM_TRY(auto st, conn.prepare(fmt::format(
                      "SELECT d.rowid FROM documents d JOIN sources s ON s.id = d.source_id WHERE {} ORDER BY {}{} "
                      "LIMIT ? OFFSET ?",
                      where.condition, document_sort_sql(sort, true),
                      sort == LibrarySort::TitleAsc || sort == LibrarySort::DurationDesc ? ", d.rowid" : "")));
  int next = bind_params(st, where.params);
  st.bind(next, sql_count(limit));
  st.bind(next + 1, sql_count(offset));
  BM_TRY(auto rowids, collect_rowids(st));
  return rows_of(conn, rowids);
}

// The sources of each device group, the groups in the list's order (their
// texts in byte order, as the grouped order sorts them).
Result<std::vector<std::vector<std::string>>> device_groups(Connection& conn) {
  BM_TRY(auto st, conn.cached(fmt::format("SELECT s.id, {} AS device FROM sources s ORDER BY device, s.id",
                                          kDeviceGroupSql)));
  std::vector<std::vector<std::string>> groups;
  std::string device;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    if (groups.empty() || st.col_text(1) != device) {
      device = st.col_text(1);
      groups.emplace_back();
    }
    groups.back().push_back(st.col_text(0));
  }
  return groups;
}

}  // namespace

Result<std::vector<LibraryRow>> list_documents(Connection& conn, const LibraryFilter& filter,
                                               LibrarySort sort, bool grouped_by_device,
                                               uint64_t limit, uint64_t offset) {
  if (!grouped_by_device) {
    BM_TRY(auto rowids, page_rowids(conn, Scope{filter}, sort, limit, offset));
    return rows_of(conn, rowids);
  }
  if (!counted_without_a_pass(filter, true)) return grouped_in_one_sort(conn, filter, sort, limit, offset);
  BM_TRY(auto groups, device_groups(conn));
  std::vector<LibraryRow> rows;
  for (const auto& owners : groups) {
    if (limit == 0) break;
    BM_TRY(int64_t matching, count_documents_owned_by(conn, filter, owners));
    const auto n = static_cast<uint64_t>(matching);
    if (offset >= n) {
      offset -= n;
      continue;
    }
    std::vector<std::string> others;
    for (const auto& group : groups)
      if (&group != &owners) others.insert(others.end(), group.begin(), group.end());
    BM_TRY(auto rowids, page_rowids(conn, Scope{filter, &owners, matching, &others}, sort, limit, offset));
    BM_TRY(auto part, rows_of(conn, rowids));
    limit -= std::min<uint64_t>(limit, part.size());
    offset = 0;
    for (auto& r : part) rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace bm::store
