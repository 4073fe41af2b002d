// The meaning arm's exhaustive scan at 70,000 stored vectors of 384 floats
// (BM_VECTOR_SCAN_CHUNKS sets another count: 200000 for the largest archives
// whose copy the arm still scans), against its floor: a plain SIMD dot
// product of the query with every vector held in memory, with no selection
// at all. Beside it: the scan alone over vectors in memory, on 1 to 8
// threads kept from one search to the next (the arm uses kVectorScanThreads), its fast pass over the floats
// or over their 8-bit codes (as the arm's copy holds them); the
// scan as the arm runs it, through the copy kept on the archive connection
// (its up-to-date check included); vec0's own k-nearest query, which the arm
// ran before; reading the copy whole (a first search, or one after a change
// of model); and a search right after the embed job wrote a batch of 64
// vectors (those rows read again first).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "bench_check.h"
#include "bench_corpus.h"
#include "search/vector_arm.h"
#include "search/vector_mirror.h"
#include "search/vector_scan.h"
#include "search/vector_store.h"
#include "store/archive_open.h"

namespace {

using namespace bm;
using bench::check;

constexpr size_t kDims = 384;
constexpr size_t kDepth = 100;
constexpr size_t kBatch = 64;

const int64_t kChunks = [] {
  const char* v = std::getenv("BM_VECTOR_SCAN_CHUNKS");
  return v && *v ? std::atoll(v) : int64_t{70'000};
}();

std::vector<float> unit(std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDims);
  for (auto& x : v) x = g(rng);
  return check(search::prepare_query_vector(v, kDims));
}

// The same vectors in memory, laid out as the copy lays them out.
struct InMemory {
  std::vector<float> values, norms, scales;
  std::vector<uint64_t> keys;
  std::vector<int8_t> codes;
  search::ScanRows rows(bool coded = false) const {
    if (!coded) return {kDims, keys.size(), values.data(), norms.data(), keys.data()};
    return {kDims, keys.size(), values.data(), norms.data(), keys.data(), codes.data(), scales.data()};
  }
};

struct Archive {
  bench::CorpusDir dir{fmt::format("vector-scan-{}", kChunks)};
  store::ArchiveDbPtr db;
  InMemory memory;

  Archive() {
    db = check(store::open_archive_in(dir.path() / "data"));
    auto lock = db->lock();
    auto stored = check(lock->query_i64("SELECT count(*) FROM vec_chunks_rowids")).value_or(0);
    if (stored != kChunks) build(*lock);
    std::mt19937 rng(1);
    for (int64_t i = 0; i < kChunks; ++i) {
      auto v = unit(rng);
      memory.values.insert(memory.values.end(), v.begin(), v.end());
      memory.norms.push_back(1.0f);
      memory.keys.push_back(search::vec0_storage_key(i / 1024, i % 1024));
    }
    memory.codes.resize(memory.values.size());
    memory.scales.resize(memory.keys.size());
    search::encode_rows(memory.values.data(), memory.keys.size(), kDims, memory.codes.data(), memory.scales.data());
  }

  // One note and one chunk per vector, written as the embed job writes them.
  static void build(store::Connection& conn) {
    check(conn.exec(fmt::format(
        R"(BEGIN;
DELETE FROM vec_chunks; DELETE FROM chunk_vec_blob; DELETE FROM chunks; DELETE FROM documents; DELETE FROM sources;
INSERT INTO sources (id, kind, created_at) VALUES ('rec', 'recorder', 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1)
INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at)
  SELECT printf('doc-%06d', i), 'rec', printf('Note %d', i), 'audio', 'ready', 1600000000000 + i * 60000, 0, 0
  FROM n;
INSERT INTO chunks (doc_id, seg_lo, seg_hi, t_start_ms, t_end_ms, bbox_json, text, header)
  SELECT id, 0, 0, 0, 0, '[]', 'words of ' || id, '' FROM documents;
COMMIT;)",
        kChunks)));
    auto tx = check(conn.begin());
    std::mt19937 rng(1);
    for (int64_t id = 1; id <= kChunks; ++id) check(search::store_chunk_vector(conn, id, unit(rng), kDims));
    check(tx.commit());
    check(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
};

Archive& archive() {
  static Archive a;
  return a;
}

std::vector<float> query() {
  static std::mt19937 rng(99);
  return unit(rng);
}

void BM_RawDotScanFloor(benchmark::State& state) {
  auto& a = archive();
  auto rows = a.memory.rows();
  std::vector<float> out(rows.rows);
  for (auto _ : state) {
    auto q = query();
    search::dot_all_rows(rows, q, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows"] = static_cast<double>(rows.rows);
}
BENCHMARK(BM_RawDotScanFloor)->Unit(benchmark::kMillisecond);

void BM_NearestInMemory(benchmark::State& state) {
  auto& a = archive();
  auto rows = a.memory.rows(state.range(1) != 0);
  const auto threads = static_cast<size_t>(state.range(0));
  KeptThreads kept;  // as the held copy keeps them
  for (auto _ : state) {
    auto q = query();
    benchmark::DoNotOptimize(search::nearest_rows(rows, q, kDepth, {}, threads, &kept));
  }
}
BENCHMARK(BM_NearestInMemory)
    ->ArgNames({"threads", "coded"})
    ->ArgsProduct({{1, 2, 4, 6, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_NearestThroughArchiveCopy(benchmark::State& state) {
  auto& a = archive();
  auto lock = a.db->lock();
  check(search::nearest_stored_vectors(*lock, query(), kDepth));  // read whole once
  for (auto _ : state) benchmark::DoNotOptimize(check(search::nearest_stored_vectors(*lock, query(), kDepth)));
  state.counters["held"] = static_cast<double>(search::held_vector_count(*lock));
}
BENCHMARK(BM_NearestThroughArchiveCopy)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Vec0KnnQuery(benchmark::State& state) {
  auto& a = archive();
  auto lock = a.db->lock();
  auto st = check(lock->cached("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) AND k = ?2 "
                               "ORDER BY distance"));
  for (auto _ : state) {
    auto blob = check(search::vector_to_blob(query(), kDims));
    st.reset();
    st.bind(1, store::Blob(blob));
    st.bind(2, static_cast<int64_t>(kDepth));
    benchmark::DoNotOptimize(check(search::read_chunk_ids(st)));
  }
}
BENCHMARK(BM_Vec0KnnQuery)->Unit(benchmark::kMillisecond);

void BM_ReadCopyWhole(benchmark::State& state) {
  auto& a = archive();
  auto lock = a.db->lock();
  for (auto _ : state) {
    search::note_vectors_replaced(*lock);
    benchmark::DoNotOptimize(check(search::nearest_stored_vectors(*lock, query(), kDepth)));
  }
}
BENCHMARK(BM_ReadCopyWhole)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Each iteration writes a batch (timed apart) and then searches.
void BM_NearestAfterEmbedBatch(benchmark::State& state) {
  auto& a = archive();
  auto lock = a.db->lock();
  check(search::nearest_stored_vectors(*lock, query(), kDepth));
  std::mt19937 rng(5);
  int64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto tx = check(lock->begin());
      for (size_t i = 0; i < kBatch; ++i) {
        check(search::store_chunk_vector(*lock, next, unit(rng), kDims));
        next = next % kChunks + 1;
      }
      check(tx.commit());
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(check(search::nearest_stored_vectors(*lock, query(), kDepth)));
  }
}
BENCHMARK(BM_NearestAfterEmbedBatch)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
