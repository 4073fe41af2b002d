// Paged reads of the files the program wrote, and point reads of sightings.
#include "store/watched_files.h"

namespace bm::store {

namespace {

// Steps a statement its caller has already bound until no row is left, so the bound LIMIT is what
// bounds the vector. Columns are read by position, path first and hash second; `with_hash` must be
// false for a query that selects the path alone. A failing step returns its error and drops the
// rows gathered so far.
Result<std::vector<WrittenFile>> written_page(Statement& st, bool with_hash) {
  std::vector<WrittenFile> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    WrittenFile file{st.col_text(0), std::nullopt};
    if (with_hash) file.content_sha256 = st.col_text(1);
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

// Pages by key, not by offset: the caller passes the last path it got. With paths a, b, c and a
// limit of 2, "" gives a and b, then "b" gives c.
Result<std::vector<WrittenFile>> rule_written_paths_after(Connection& conn, std::string_view after, int limit) {
  // The partial unique index on path serves both the filter and the order.
  BM_TRY(auto st, conn.cached(
                      "SELECT path FROM export_ledger WHERE skipped = 0 AND path > ?1\n"
                      "         ORDER BY path LIMIT ?2"));
  st.bind_all(after, static_cast<int64_t>(limit));
  return written_page(st, false);
}

Result<std::vector<WrittenFile>> let_go_files_after(Connection& conn, std::string_view after, int limit) {
  BM_TRY(auto st, conn.cached(
                      "SELECT path, content_sha256 FROM written_files WHERE path > ?1\n"
                      "         ORDER BY path LIMIT ?2"));
  st.bind_all(after, static_cast<int64_t>(limit));
  return written_page(st, true);
}

Status remember_written_files(Connection& conn, std::span<const WrittenFile> files) {
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO written_files(path, content_sha256) VALUES(?1, ?2)\n"
                      "         ON CONFLICT(path) DO UPDATE SET content_sha256 = excluded.content_sha256"));
  for (const auto& file : files) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    st.bind_all(file.path, file.content_sha256.value_or(""));
    BM_TRY_STATUS(st.run());
  }
  return {};
}

Result<std::vector<std::optional<int64_t>>> source_sightings(Connection& conn, std::string_view source_id,
                                                             std::span<const std::string> paths) {
  BM_TRY(auto st, conn.cached("SELECT seen_at FROM document_locations WHERE path = ?1 AND source_id = ?2"));
  std::vector<std::optional<int64_t>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    st.reset();
    st.bind_all(path, source_id);
    BM_TRY(bool row, st.step());
    out.push_back(row ? std::optional<int64_t>(st.col_i64(0)) : std::nullopt);
  }
  // A lookup that found a row has not run to its end; without this the cached statement would keep
  // its read open after the return.
  st.reset();
  return out;
}

}  // namespace bm::store
