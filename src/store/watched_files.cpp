// Paged reads of the export ledger's paths and point reads of sightings.
#include "store/watched_files.h"

namespace bm::store {

Result<std::vector<std::string>> rule_written_paths_after(Connection& conn, std::string_view after,
                                                           int limit) {
  // The partial unique index on path serves both the filter and the order.
  BM_TRY(auto st, conn.cached(
                      "SELECT path FROM export_ledger WHERE skipped = 0 AND path > ?1\n"
                      "         ORDER BY path LIMIT ?2"));
  st.bind_all(after, static_cast<int64_t>(limit));
  std::vector<std::string> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(st.col_text(0));
  }
  return out;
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
  st.reset();
  return out;
}

}  // namespace bm::store
