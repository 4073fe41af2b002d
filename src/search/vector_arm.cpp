// The meaning arm: readiness, query vectors, the two ranking regimes and the
// remembered failure text.
#include "search/vector_arm.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/log.h"
#include "search/vector_mirror.h"
#include "search/vector_scan.h"
#include "search/words.h"
#include "store/archive_mark.h"
#include "store/document_detail.h"
#include "store/savepoint.h"
#include "store/settings_kv.h"
#include "store/sources.h"

namespace bm::search {

namespace {

constexpr double kNormFloor = 1e-12;
constexpr int64_t kCountBound = kExhaustiveKnnMaxChunks + 1;
// Chunks in the Trash read per id to check, before the ids are checked one by one.
constexpr int64_t kTrashedChunksPerId = 8;

// Chunks whose document the active embedder may not read: its source is not
// allowed, or it is a folder note with a copy under a folder that is not (the
// rule document_embed_consent applies, so the embed job never selects a chunk
// its own check then refuses).
// Each chunk reads its own document and source through their keys, so the
// cost follows the chunks asked about (a window of the vector sweep reads
// only its own), never the whole documents table.
constexpr const char* kExcludedChunksSql =
    "SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE 1=1 AND NOT ("
    "d.source_id IN (SELECT value FROM json_each(?1)) AND NOT (EXISTS (SELECT 1 FROM sources s "
    "WHERE s.id = d.source_id AND s.kind = 'local-folder') AND EXISTS (SELECT 1 FROM "
    "document_locations dl JOIN json_each(?2) r ON substr(dl.path, 1, length(r.value)) = r.value "
    "WHERE dl.doc_id = c.doc_id)))";

struct ErrorSlot {
  std::shared_mutex lock;
  std::optional<std::string> text;
};

ErrorSlot& error_slot() {
  static ErrorSlot slot;
  return slot;
}

void warn_unavailable(const AppError& error) {
  record_vector_arm_error(error);
  bm::log::get("brindlemoor.search")
      ->warn("the vector arm is unavailable; searching on the text arms error={}", error.message());
}

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

// Keys that order 32-bit floats by the IEEE total order.
int32_t total_order_key(float v) {
  auto bits = std::bit_cast<int32_t>(v);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

std::vector<uint8_t> encode_le(const std::vector<float>& v) {
  std::vector<uint8_t> out;
  out.reserve(v.size() * 4);
  for (float f : v) {
    auto bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return out;
}

template <typename T>
std::string json_array(const std::vector<T>& values) {
  Json a = Json::array();
  for (const auto& v : values) a.push_back(v);
  return a.dump();
}

// The query's distance to the vector in column `col`, measured where SQLite
// holds it (no copy); none for a blob of the wrong size.
std::optional<float> stored_distance(const store::Statement& st, int col, const QueryVector& query) {
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st.raw(), col));
  auto size = static_cast<size_t>(sqlite3_column_bytes(st.raw(), col));
  return squared_l2(query.components, std::span<const uint8_t>(bytes, bytes ? size : 0));
}

Result<ArmHits> rerank_candidates(store::Connection& conn, const QueryVector& query,
                                  const std::vector<int64_t>& candidates) {
  ArmHits arm{SearchArm::Vector, {}};
  if (candidates.empty()) return arm;
  // One look-up per candidate, in id order so that the reads walk the table
  // forwards, each vector measured where SQLite holds it (no copy); the
  // result is ranked below. The look-ups share one read transaction: alone,
  // each would take and drop the archive's read lock (lock calls and a stat
  // of the file), which cost more than the read itself.
  BM_TRY(auto reading, store::Savepoint::begin(conn, "bm_rerank"));
  BM_TRY(auto st, conn.cached("SELECT embedding FROM chunk_vec_blob WHERE chunk_id = ?1"));
  std::vector<int64_t> sorted = candidates;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::pair<int32_t, int64_t>> scored;
  scored.reserve(sorted.size());
  for (int64_t id : sorted) {
    st.reset();
    st.bind(1, id);
    BM_TRY(bool row, st.step());
    if (!row) continue;
    if (auto d = stored_distance(st, 0, query)) scored.emplace_back(total_order_key(*d), id);
  }
  st.reset();
  BM_TRY_STATUS(reading.release());
  std::sort(scored.begin(), scored.end());
  for (size_t i = 0; i < scored.size() && i < static_cast<size_t>(kVectorArmDepth); ++i)
    arm.chunk_ids.push_back(scored[i].second);
  return arm;
}

// The chunks a narrowing filter lets through, as vec0's restricted query
// (`chunk_id IN (...)`) reads them. Reading the passing ids is far cheaper
// than any scan of their vectors.
Result<std::vector<int64_t>> passing_chunk_ids(store::Connection& conn, const SearchFilterClause& clause) {
  std::string sql = fmt::format(
      "SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id JOIN sources s ON s.id = d.source_id "
      "WHERE {}",
      clause.sql);
  // The text varies with the filter's list sizes: prepared, not cached.
  BM_TRY(auto st, conn.prepare(sql));
  store::bind_params(st, clause.values, 1);
  return read_chunk_ids(st);
}

// vec0's own k-nearest query, among the chunks a narrowing filter lets
// through when there is one: what the copy's scan answers, ties included.
Result<ArmHits> table_nearest(store::Connection& conn, const QueryVector& query, const SearchFilterClause& clause,
                              bool unrestricted) {
  ArmHits arm{SearchArm::Vector, {}};
  if (unrestricted) {
    BM_TRY(auto st, conn.cached("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) AND k = ?2 "
                                "ORDER BY distance"));
    st.bind(1, store::Blob(query.blob)).bind(2, kVectorArmDepth);
    BM_TRY(auto ids, read_chunk_ids(st));
    BM_TRY(arm.chunk_ids, keep_filtered_ids(conn, ids, clause));
    return arm;
  }
  BM_TRY(auto passing, passing_chunk_ids(conn, clause));
  if (passing.empty()) return arm;
  BM_TRY(auto st, conn.cached("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) AND k = ?2 "
                              "AND chunk_id IN (SELECT value FROM json_each(?3)) ORDER BY distance"));
  st.bind(1, store::Blob(query.blob)).bind(2, kVectorArmDepth).bind(3, json_array(passing));
  BM_TRY(arm.chunk_ids, read_chunk_ids(st));
  return arm;
}

Result<std::optional<HeldVectorScan>> hold_for_scan(store::Connection& conn, size_t dims,
                                                    const SearchFilterClause& clause, bool unrestricted) {
  if (unrestricted) return hold_vectors_for_scan(conn, dims);
  BM_TRY(auto passing, passing_chunk_ids(conn, clause));
  return hold_vectors_for_scan(conn, dims, std::span<const int64_t>(passing));
}

}  // namespace

Result<bool> vector_index_ready(store::Connection& conn, const Embedder& embedder) {
  BM_TRY(auto model, store::meta_get(conn, "embed_model"));
  if (!model || *model != embedder.model_id()) return false;
  BM_TRY(auto fingerprint, store::meta_get(conn, "embed_model_fingerprint"));
  if (!fingerprint || *fingerprint != embedder.fingerprint()) return false;
  BM_TRY(auto width, vec_index_width(conn));
  return width && *width == embedder.dims();
}

Result<std::optional<size_t>> vec_index_width(store::Connection& conn) {
  BM_TRY(auto sql, conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'vec_chunks'"));
  if (!sql) return std::optional<size_t>{};
  return parse_vec_width(*sql);
}

std::optional<size_t> parse_vec_width(std::string_view create_sql) {
  auto open = create_sql.find("float[");
  if (open == std::string_view::npos) return std::nullopt;
  open += 6;
  auto close = create_sql.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = trim_white_space(create_sql.substr(open, close - open));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  size_t width = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<size_t>(c - '0');
    if (width > (SIZE_MAX - d) / 10) return std::nullopt;
    width = width * 10 + d;
  }
  return width;
}

Result<bool> any_stored_vector(store::Connection& conn) {
  BM_TRY(auto v, conn.query_i64("SELECT EXISTS(SELECT 1 FROM chunk_vec_blob LIMIT 1)"));
  return v.value_or(0) == 1;
}

Result<std::vector<float>> prepare_query_vector(std::span<const float> v, size_t width) {
  if (v.size() != width)
    return fail(AppError::msg(fmt::format(
        "embedder returned {} dimensions; the vector index is float[{}]", v.size(), width)));
  double sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i]))
      return fail(AppError::msg(fmt::format(
          "embedding component {} is {}, not a finite number \u2014 refusing to write it. A model "
          "can return an all-NaN embedding with no error raised (see spikes/embedding/RESULTS.md "
          "\u00A75); written to the vector index it would make every later search silently return "
          "nothing.",
          i, float_text(v[i]))));
    sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  }
  double norm = std::sqrt(sum);
  double scale = norm > kNormFloor ? 1.0 / norm : 0.0;
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(static_cast<double>(v[i]) * scale);
  return out;
}

Result<std::vector<uint8_t>> vector_to_blob(std::span<const float> v, size_t width) {
  BM_TRY(auto normalised, prepare_query_vector(v, width));
  return encode_le(normalised);
}

std::optional<float> squared_l2(std::span<const float> query, std::span<const uint8_t> blob) {
  if (query.empty() || blob.size() != query.size() * 4) return std::nullopt;
  static_assert(std::endian::native == std::endian::little, "stored vectors are little-endian floats");
  // The blob as SQLite holds it may be unaligned for floats: copied first,
  // on the stack for any usual width.
  constexpr size_t kOnStack = 1024;
  float on_stack[kOnStack];
  std::vector<float> on_heap;
  float* stored = on_stack;
  if (query.size() > kOnStack) {
    on_heap.resize(query.size());
    stored = on_heap.data();
  }
  std::memcpy(stored, blob.data(), blob.size());
  return sequential_squared_l2(query.data(), stored, query.size());
}

Result<std::optional<VectorExclusions>> vector_exclusions(store::Connection& conn) {
  return vector_exclusions(conn, active_embedder());
}

Result<std::optional<VectorExclusions>> vector_exclusions(store::Connection& conn,
                                                          const ActiveEmbedder& active) {
  const auto* server = std::get_if<ActiveOwnServer>(&active);
  if (!server) return std::optional<VectorExclusions>{};
  BM_TRY(auto out, vector_exclusions_for(conn, server->endpoint_class == store::endpoints::EndpointClass::Loopback));
  return std::optional<VectorExclusions>{std::move(out)};
}

Result<VectorExclusions> vector_exclusions_for(store::Connection& conn, bool loopback) {
  auto allowed = [&](const store::Source& s) { return loopback ? s.own_server_embed : s.cloud_embed; };

  VectorExclusions out;
  BM_TRY(auto sources, store::list_sources_uncounted(conn));
  for (const auto& s : sources)
    (allowed(s) ? out.allowed_source_ids : out.withheld_source_ids).push_back(s.id);
  BM_TRY(auto roots, store::folder_source_roots(conn));
  for (const auto& root : roots) {
    if (allowed(root.source)) continue;
    std::string prefix = root.path;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    out.disallowed_folder_prefixes.push_back(prefix + "/");
  }
  return out;
}

std::string_view excluded_chunks_sql() { return kExcludedChunksSql; }

std::string exclusion_list(const std::vector<std::string>& values) { return json_array(values); }

namespace {

// The notes the exclusions withhold, first, then their chunks through the
// chunks' doc_id index: a withheld source's notes through the source index,
// and a folder's notes through the ordered location paths (every path under
// the folder lies between "root/" and "root0", '0' being the byte after '/').
// Evaluating the exclusion chunk by chunk instead reads every note of the
// archive. ?1 binds the withheld source ids, ?2 the folder ranges
// (excluded_folder_ranges); {} is what is read of each chunk (x.doc_id, c.id).
constexpr const char* kExcludedNotesChunksSql =
    "SELECT {} FROM ("
    "SELECT d.id AS doc_id FROM json_each(?1) w CROSS JOIN documents d INDEXED BY ix_doc_source "
    "ON d.source_id = w.value "
    "UNION "
    "SELECT dl.doc_id FROM json_each(?2) r CROSS JOIN document_locations dl "
    "ON dl.path >= json_extract(r.value, '$[0]') AND dl.path < json_extract(r.value, '$[1]') "
    "CROSS JOIN documents d ON d.id = dl.doc_id CROSS JOIN sources s ON s.id = d.source_id "
    "WHERE s.kind = 'local-folder') x CROSS JOIN chunks c INDEXED BY ix_chunk_doc "
    "ON c.doc_id = x.doc_id";

std::string excluded_folder_ranges(const VectorExclusions& exclusions) {
  Json ranges = Json::array();
  for (const auto& prefix : exclusions.disallowed_folder_prefixes) {
    assert(!prefix.empty() && prefix.back() == '/');
    ranges.push_back(Json::array({prefix, prefix.substr(0, prefix.size() - 1) + "0"}));
  }
  return ranges.dump();
}

bool excludes_nothing(const VectorExclusions& exclusions) {
  return exclusions.withheld_source_ids.empty() && exclusions.disallowed_folder_prefixes.empty();
}

}  // namespace

Result<int64_t> count_excluded_chunks(store::Connection& conn, const VectorExclusions& exclusions) {
  if (excludes_nothing(exclusions)) return 0;
  static const std::string sql = fmt::format(fmt::runtime(kExcludedNotesChunksSql), "count(*)");
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, json_array(exclusions.withheld_source_ids));
  st.bind(2, excluded_folder_ranges(exclusions));
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

Result<bool> holds_excluded_vectors(store::Connection& conn, const VectorExclusions& exclusions) {
  if (excludes_nothing(exclusions)) return false;
  static const std::string sql =
      fmt::format(fmt::runtime(kExcludedNotesChunksSql), "1") +
      " WHERE EXISTS (SELECT 1 FROM chunk_vec_blob b WHERE b.chunk_id = c.id) LIMIT 1";
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, json_array(exclusions.withheld_source_ids));
  st.bind(2, excluded_folder_ranges(exclusions));
  return st.step();
}

Result<std::vector<ExcludedSource>> excluded_chunks_by_source(store::Connection& conn,
                                                              const VectorExclusions& exclusions) {
  std::vector<ExcludedSource> out;
  if (excludes_nothing(exclusions)) return out;
  // A note counts under its own source, wherever the copy that withholds it lies.
  static const std::string sql = fmt::format(
      "SELECT s.id, s.display_name, count(*) FROM ({}) e JOIN documents d ON d.id = e.doc_id "
      "JOIN sources s ON s.id = d.source_id GROUP BY s.id, s.display_name ORDER BY s.display_name",
      fmt::format(fmt::runtime(kExcludedNotesChunksSql), "x.doc_id AS doc_id"));
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, json_array(exclusions.withheld_source_ids));
  st.bind(2, excluded_folder_ranges(exclusions));
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(ExcludedSource{st.col_text(0), st.col_text(1), st.col_i64(2)});
  }
  return out;
}

namespace {

// Which exclusions the active embedder brings: none (the local model or no
// embedder), a server's on this machine, or a server's elsewhere.
int exclusions_kind(const ActiveEmbedder& active) {
  const auto* server = std::get_if<ActiveOwnServer>(&active);
  if (!server) return 0;
  return server->endpoint_class == store::endpoints::EndpointClass::Loopback ? 1 : 2;
}

// The last count, for as long as nothing in the archive and no change of
// embedder can make it read differently: a search then pays two pragmas for
// it, not the count of the excluded notes' chunks.
struct KeptEligibleCount {
  std::optional<store::ArchiveMark> mark;
  int exclusions = -1;
  int64_t count = 0;
};

// The eligible chunks, and whether the exclusions were counted (a count
// without them is used once, never kept).
struct EligibleCount {
  int64_t count = 0;
  bool exact = true;
};

Result<EligibleCount> count_eligible_chunks(store::Connection& conn, const ActiveEmbedder& active) {
  BM_TRY(auto cached, store::meta_get_i64(conn, "chunk_count"));
  int64_t total = 0;
  if (cached) {
    total = *cached;
  } else {
    BM_TRY(auto st, conn.cached("SELECT count(*) FROM (SELECT 1 FROM chunks LIMIT ?1)"));
    st.bind(1, kCountBound);
    BM_TRY(bool row, st.step());
    total = row ? st.col_i64(0) : 0;
  }

  // Exclusions that cannot be listed or counted exclude nothing.
  int64_t excluded = 0;
  bool exact = true;
  auto exclusions = vector_exclusions(conn, active);
  if (!exclusions) {
    exact = false;
  } else if (*exclusions) {
    auto counted = count_excluded_chunks(conn, **exclusions);
    exact = counted.has_value();
    excluded = counted.value_or(0);
  }
  return EligibleCount{total - excluded, exact};
}

}  // namespace

Result<int64_t> eligible_chunk_count(store::Connection& conn) {
  const ActiveEmbedder active = active_embedder();
  BM_TRY(auto mark, store::archive_mark(conn));
  auto& kept = conn.kept<KeptEligibleCount>();
  const int kind = exclusions_kind(active);
  if (kept.mark == mark && kept.exclusions == kind) return kept.count;
  BM_TRY(EligibleCount counted, count_eligible_chunks(conn, active));
  // What a transaction wrote may roll back without moving the mark.
  if (counted.exact && sqlite3_get_autocommit(conn.raw()) != 0) kept = KeptEligibleCount{mark, kind, counted.count};
  return counted.count;
}

Result<bool> query_vector_wanted(store::ArchiveDb& archive, const Embedder& embedder) {
  auto lock = archive.lock();
  BM_TRY(bool ready, vector_index_ready(*lock, embedder));
  if (!ready) return false;
  return any_stored_vector(*lock);
}

std::optional<QueryVector> embed_query_vector(const Embedder& embedder, std::string_view query) {
  auto raw = embedder.embed_query(trim_white_space(query));
  if (!raw) {
    warn_unavailable(raw.error());
    return std::nullopt;
  }
  clear_vector_arm_error();
  auto components = prepare_query_vector(*raw, embedder.dims());
  if (!components) {
    warn_unavailable(components.error());
    return std::nullopt;
  }
  QueryVector out;
  out.blob = encode_le(*components);
  out.components = std::move(*components);
  return out;
}

Result<std::optional<QueryVector>> query_vector_for(store::ArchiveDb& archive,
                                                    const Embedder& embedder,
                                                    std::string_view query) {
  BM_TRY(bool wanted, query_vector_wanted(archive, embedder));
  if (!wanted) return std::optional<QueryVector>{};
  return embed_query_vector(embedder, query);
}

bool ranks_candidates_now(store::Connection& conn, int64_t eligible_chunks, size_t dims) {
  if (reranks_candidates(eligible_chunks, dims)) return true;
  return eligible_chunks > kExhaustiveKnnMaxChunks && !held_vectors_whole(conn, dims);
}

bool reranks_candidates(int64_t eligible_chunks, size_t dims) {
  if (eligible_chunks <= kExhaustiveKnnMaxChunks) return false;
  const size_t row_bytes = std::max<size_t>(dims, 1) * sizeof(float);
  return static_cast<uint64_t>(eligible_chunks) > kHeldVectorBytesMax / row_bytes;
}

VectorArmPlan plan_vector_arm(store::Connection& conn, const Embedder& embedder, bool large,
                              const SearchFilterClause& clause, bool unrestricted) {
  VectorArmPlan plan;
  auto ready = vector_index_ready(conn, embedder);
  if (!ready) {
    warn_unavailable(ready.error());
    return plan;
  }
  if (!*ready) {
    plan.step = VectorArmPlan::Step::Empty;
    return plan;
  }
  if (large) {
    // The copy is of no use to a corpus this large: its memory goes, as
    // after a wholesale change. One that is re-ranked only until the copy
    // is whole keeps it.
    auto eligible = eligible_chunk_count(conn);
    if (!eligible || reranks_candidates(*eligible, embedder.dims())) note_vectors_replaced(conn);
    plan.step = VectorArmPlan::Step::Rerank;
    return plan;
  }
  if (!held_vectors_whole(conn, embedder.dims())) {
    // The copy is read out of the lock (HeldVectorsReader) and no search
    // waits for it: until it is whole, vec0's own query answers. A copy of
    // no more rows than one part of that read is read here.
    auto eligible = eligible_chunk_count(conn);
    if (held_vectors_reading(conn) || !eligible || *eligible > static_cast<int64_t>(kVectorsReadAheadPerHold)) {
      plan.step = VectorArmPlan::Step::Table;
      return plan;
    }
  }
  auto held = hold_for_scan(conn, embedder.dims(), clause, unrestricted);
  if (!held) {
    warn_unavailable(held.error());
    return plan;
  }
  // A copy that cannot be held: the candidates the word arm found are ranked.
  plan.step = *held ? VectorArmPlan::Step::Scan : VectorArmPlan::Step::Rerank;
  plan.held = std::move(*held);
  return plan;
}

std::vector<int64_t> scan_planned(const VectorArmPlan& plan, const QueryVector& query) {
  if (plan.step != VectorArmPlan::Step::Scan || !plan.held) return {};
  return plan.held->nearest(query.components, static_cast<size_t>(kVectorArmDepth));
}

bool scan_runs_long(const VectorArmPlan& plan) {
  return plan.step == VectorArmPlan::Step::Scan && plan.held && !plan.held->none_allowed &&
         plan.held->rows.rows >= kLongScanRows;
}

std::optional<ArmHits> finish_vector_arm(store::Connection& conn, const VectorArmPlan& plan,
                                         const QueryVector& query, std::vector<int64_t> scanned,
                                         const std::vector<int64_t>& candidates,
                                         const SearchFilterClause& clause, bool unrestricted) {
  Result<ArmHits> arm = ArmHits{SearchArm::Vector, {}};
  switch (plan.step) {
    case VectorArmPlan::Step::Skipped:
      return std::nullopt;
    case VectorArmPlan::Step::Empty:
      break;
    case VectorArmPlan::Step::Rerank:
      arm = rerank_candidates(conn, query, candidates);
      break;
    case VectorArmPlan::Step::Table:
      arm = table_nearest(conn, query, clause, unrestricted);
      break;
    case VectorArmPlan::Step::Scan:
      // A narrowing filter was applied before the scan; otherwise only the
      // Trash may still narrow.
      if (unrestricted) {
        auto kept = keep_filtered_ids(conn, scanned, clause);
        if (kept) {
          arm->chunk_ids = std::move(*kept);
        } else {
          arm = fail(std::move(kept.error()));
        }
      } else {
        arm->chunk_ids = std::move(scanned);
      }
      break;
  }
  if (!arm) {
    warn_unavailable(arm.error());
    return std::nullopt;
  }
  return std::move(*arm);
}

Result<bool> vectors_to_read_ahead(store::ArchiveDb& archive, const Embedder& embedder) {
  auto lock = archive.lock();
  BM_TRY(bool ready, vector_index_ready(*lock, embedder));
  if (!ready) return false;
  BM_TRY(int64_t eligible, eligible_chunk_count(*lock));
  if (reranks_candidates(eligible, embedder.dims())) return false;
  return !held_vectors_whole(*lock, embedder.dims());
}

void read_vectors_ahead(store::ArchiveDb& archive, const jobs::WorkerStop& stop) {
  auto embedder = installed_embedder();
  if (!embedder) return;
  auto warn = [](const AppError& error) {
    bm::log::get("brindlemoor.search")
        ->warn("could not read the stored vectors ahead of search error={}", error.message());
  };
  auto wanted = vectors_to_read_ahead(archive, *embedder);
  if (!wanted) return warn(wanted.error());
  if (!*wanted) return;
  const auto began = std::chrono::steady_clock::now();
  HeldVectorsReader reader(archive, embedder->dims());
  while (!stop.is_set()) {
    auto more = reader.step(kVectorsReadAheadPerHold);
    if (!more) return warn(more.error());
    if (*more) continue;
    auto lock = archive.lock();
    bm::log::get("brindlemoor.search")
        ->info("read the stored vectors ahead of search rows={} whole={} ms={:.0f}", held_vector_count(*lock),
               held_vectors_whole(*lock, embedder->dims()),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    return;
  }
}

std::optional<ArmHits> run_vector_arm(store::Connection& conn, const Embedder& embedder,
                                      const QueryVector& query, bool large,
                                      const std::vector<int64_t>& candidates,
                                      const SearchFilterClause& clause, bool unrestricted) {
  auto plan = plan_vector_arm(conn, embedder, large, clause, unrestricted);
  auto scanned = scan_planned(plan, query);
  return finish_vector_arm(conn, plan, query, std::move(scanned), candidates, clause, unrestricted);
}

Result<std::vector<int64_t>> keep_filtered_ids(store::Connection& conn,
                                               const std::vector<int64_t>& ids,
                                               const SearchFilterClause& clause) {
  if (ids.empty()) return ids;
  if (clause.unrestricted) {
    if (!clause.excludes_trash) return ids;
    // Only the Trash narrows: reading the chunk ids of the notes in it costs
    // an index step each, checking every id's note several look-ups. Used
    // while the Trash holds no more than a few times as many chunks.
    const auto bound = static_cast<int64_t>(ids.size()) * kTrashedChunksPerId;
    // Named index and join order: without statistics the planner may walk
    // every chunk to find the few in the Trash.
    BM_TRY(auto st, conn.cached("SELECT c.id FROM documents d INDEXED BY ix_doc_captured CROSS JOIN chunks c "
                                "ON c.doc_id = d.id WHERE d.deleted_at IS NOT NULL LIMIT ?1"));
    st.bind(1, bound + 1);
    BM_TRY(auto trashed, read_chunk_ids(st));
    if (static_cast<int64_t>(trashed.size()) <= bound) {
      const std::unordered_set<int64_t> out_of_scope(trashed.begin(), trashed.end());
      std::vector<int64_t> kept;
      kept.reserve(ids.size());
      for (int64_t id : ids)
        if (!out_of_scope.contains(id)) kept.push_back(id);
      return kept;
    }
  }
  // CROSS JOIN keeps the ids as the outer loop: left to itself the planner
  // may walk every live document through its index and read each one's
  // chunks, a cost that grows with the archive.
  // The source row only when the condition reads it: one look-up less per id.
  std::string sql = fmt::format(
      "SELECT c.id FROM chunks c CROSS JOIN documents d ON d.id = c.doc_id {}WHERE c.id IN ({}) AND ({})",
      clause.reads_source ? "CROSS JOIN sources s ON s.id = d.source_id " : "", store::placeholders(ids.size()),
      clause.sql);
  BM_TRY(auto st, conn.prepare(sql));
  int i = 1;
  for (int64_t id : ids) st.bind(i++, id);
  store::bind_params(st, clause.values, i);
  BM_TRY(auto passed, read_chunk_ids(st));
  const std::unordered_set<int64_t> pass(passed.begin(), passed.end());
  std::vector<int64_t> out;
  for (int64_t id : ids)
    if (pass.contains(id)) out.push_back(id);
  return out;
}

Result<std::vector<int64_t>> first_passing_ids(store::Connection& conn, const std::vector<int64_t>& ranked,
                                               const SearchFilterClause& clause, size_t want) {
  std::vector<int64_t> kept;
  if (want == 0) return kept;
  if (clause.unrestricted) {
    // Only the Trash narrows: one check of every ranked id reads the Trash
    // once, where a check per batch would read it again each time.
    BM_TRY(kept, keep_filtered_ids(conn, ranked, clause));
    if (kept.size() > want) kept.resize(want);
    return kept;
  }
  for (size_t at = 0; at < ranked.size() && kept.size() < want; at += want) {
    std::vector<int64_t> part(ranked.begin() + static_cast<std::ptrdiff_t>(at),
                              ranked.begin() + static_cast<std::ptrdiff_t>(std::min(at + want, ranked.size())));
    BM_TRY(auto passed, keep_filtered_ids(conn, part, clause));
    for (int64_t id : passed) {
      if (kept.size() == want) break;
      kept.push_back(id);
    }
  }
  return kept;
}

void record_vector_arm_error(const AppError& error) {
  auto& slot = error_slot();
  std::unique_lock guard(slot.lock);
  slot.text = error.message();
}

void clear_vector_arm_error() {
  auto& slot = error_slot();
  std::unique_lock guard(slot.lock);
  slot.text.reset();
}

std::optional<std::string> last_vector_arm_error() {
  auto& slot = error_slot();
  std::shared_lock guard(slot.lock);
  return slot.text;
}

}  // namespace bm::search
