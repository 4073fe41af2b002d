// Reading the kept chunk counts. A chunk the exclusions withhold belongs to a
// source the embedder may not read, or is a watched-folder note of an allowed
// source with a copy under a folder that refuses; the first are counted per
// source already, the second are few and found through the locations of each
// allowed folder source's own notes (ix_doc_locations_owner), path range by
// path range.
#include "search/chunk_counts.h"

#include <map>
#include <string>

namespace bm::search {

namespace {

struct Counted {
  int64_t chunks = 0;
  int64_t pending = 0;
};

// ?1 the allowed source ids, ?2 the refused folder prefixes (each ending in
// "/"; every path under one lies between it and the same text ending in "0",
// the byte after "/"). One row per allowed watched-folder source with such
// notes: its id and those notes' chunks, all and without a vector.
constexpr const char* kWithheldCopiesSql =
    "SELECT x.source_id, count(*), sum(NOT EXISTS (SELECT 1 FROM chunk_vec_blob b WHERE b.chunk_id = c.id)) "
    "FROM (SELECT DISTINCT s.id AS source_id, dl.doc_id AS doc_id FROM json_each(?1) a "
    "CROSS JOIN sources s ON s.id = a.value AND s.kind = 'local-folder' "
    "CROSS JOIN json_each(?2) r "
    "CROSS JOIN document_locations dl INDEXED BY ix_doc_locations_owner ON dl.owner_id = s.id "
    "AND dl.path >= r.value AND dl.path < substr(r.value, 1, length(r.value) - 1) || '0' "
    "CROSS JOIN documents d ON d.id = dl.doc_id AND d.source_id = s.id) x "
    "CROSS JOIN chunks c INDEXED BY ix_chunk_doc ON c.doc_id = x.doc_id "
    "GROUP BY x.source_id";

Result<std::map<std::string, Counted, std::less<>>> withheld_copies(store::Connection& conn,
                                                                   const VectorExclusions& exclusions) {
  std::map<std::string, Counted, std::less<>> out;
  if (exclusions.allowed_source_ids.empty() || exclusions.disallowed_folder_prefixes.empty()) return out;
  BM_TRY(auto st, conn.cached(kWithheldCopiesSql));
  st.bind(1, exclusion_list(exclusions.allowed_source_ids));
  st.bind(2, exclusion_list(exclusions.disallowed_folder_prefixes));
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    out[st.col_text(0)] = Counted{st.col_i64(1), st.col_i64(2)};
  }
  return out;
}

}  // namespace

Result<int64_t> kept_pending_chunks(store::Connection& conn, const std::optional<VectorExclusions>& exclusions) {
  if (!exclusions) {
    BM_TRY(auto all, conn.query_i64("SELECT COALESCE(sum(pending), 0) FROM source_chunk_counts"));
    return all.value_or(0);
  }
  BM_TRY(auto st, conn.cached("SELECT COALESCE(sum(k.pending), 0) FROM json_each(?1) a "
                              "CROSS JOIN source_chunk_counts k ON k.source_id = a.value"));
  st.bind(1, exclusion_list(exclusions->allowed_source_ids));
  BM_TRY(bool row, st.step());
  int64_t pending = row ? st.col_i64(0) : 0;
  BM_TRY(auto copies, withheld_copies(conn, *exclusions));
  for (const auto& [source, counted] : copies) pending -= counted.pending;
  return pending;
}

Result<std::vector<ExcludedSource>> kept_excluded_sources(store::Connection& conn,
                                                          const VectorExclusions& exclusions) {
  BM_TRY(auto copies, withheld_copies(conn, exclusions));
  // Every source with a count of its own: the withheld ones with all their
  // chunks, the allowed ones with their notes' copies under refused folders.
  BM_TRY(auto st, conn.cached("SELECT s.id, s.display_name, COALESCE(k.chunks, 0), "
                              "s.id IN (SELECT value FROM json_each(?1)) "
                              "FROM sources s LEFT JOIN source_chunk_counts k ON k.source_id = s.id "
                              "ORDER BY s.display_name, s.id"));
  st.bind(1, exclusion_list(exclusions.allowed_source_ids));
  std::vector<ExcludedSource> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    std::string id = st.col_text(0);
    int64_t withheld = 0;
    if (st.col_i64(3) == 0) {
      withheld = st.col_i64(2);
    } else if (auto it = copies.find(id); it != copies.end()) {
      withheld = it->second.chunks;
    }
    if (withheld > 0) out.push_back(ExcludedSource{std::move(id), st.col_text(1), withheld});
  }
  return out;
}

}  // namespace bm::search
