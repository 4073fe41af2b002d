// Waits behind the idle index sweep on a 100,000-note, 2,000,000-line archive
// that is fully indexed: a second thread issues trivial searches while the
// sweep polls back to back (the worst case of its 2-second idle poll), and
// each search records how long it waited for the archive lock and how long
// it took. The baseline in the same run is the former selection, one
// statement under one hold of the lock; a search with no sweep running gives
// the searches' own time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_corpus.h"
#include "search/chunker_slot.h"
#include "search/chunk.h"
#include "search/index_sweep.h"
#include "search/index_writer.h"
#include "search/search_command.h"
#include "store/archive_open.h"
#include "store/settings_kv.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;
using Clock = std::chrono::steady_clock;

constexpr int64_t kNotes = 100'000;
constexpr int64_t kLinesPerNote = 20;
constexpr int64_t kLinesPerChunk = 5;

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

// The selection as it stood before: the last non-blank line of every live
// document read in one statement under one hold of the lock.
constexpr const char* kFormerSelection = R"(
WITH spans AS (
  SELECT d.id AS id,
         COALESCE((SELECT max(k.seg_hi) FROM chunks k WHERE k.doc_id = d.id), -1) AS hi,
         (SELECT max(s.ord) FROM segments s WHERE s.doc_id = d.id) AS last,
         (SELECT s.ord FROM segments s WHERE s.doc_id = d.id
            AND trim(s.text, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195,
                                  8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239,
                                  8287, 12288)) <> ''
            ORDER BY s.ord DESC LIMIT 1) AS last_text
  FROM documents d
  WHERE d.deleted_at IS NULL
    AND EXISTS (SELECT 1 FROM segments s WHERE s.doc_id = d.id)
)
SELECT id FROM spans
WHERE hi > last OR hi < COALESCE(last_text, -1) OR (hi >= 0 AND last_text IS NULL)
LIMIT 8)";

struct Archive {
  bench::CorpusDir dir{"sweep-100k"};
  store::ArchiveDbPtr db;

  Archive() {
    auto opened = store::open_archive_in(dir.path() / "data");
    check(opened.has_value(), "open");
    db = *opened;
    auto lock = db->lock();
    auto built = store::meta_get_i64(*lock, "segment_count");
    if (!(built && *built && **built == kNotes * kLinesPerNote)) build(*lock);
    auto revisions = lock->query_i64("SELECT count(*) FROM transcript_revisions");
    check(revisions.has_value(), "count revisions");
    if (revisions->value_or(0) == 0) add_revisions(*lock);
  }

  // Every note's lines written through the revision keeper and indexed at
  // that revision, as the program leaves them.
  static void add_revisions(store::Connection& conn) {
    auto ok = conn.exec(R"(BEGIN;
INSERT INTO transcript_revisions (doc_id, revision, fingerprint, updated_at)
  SELECT id, 1 + rowid % 3, '', 0 FROM documents;
INSERT INTO meta (k, v) SELECT 'indexed_revision:' || doc_id, revision FROM transcript_revisions;
COMMIT;
PRAGMA optimize;
PRAGMA wal_checkpoint(TRUNCATE);)");
    if (!ok) fmt::print(stderr, "{}\n", ok.error().message());
    check(ok.has_value(), "revisions");
  }

  // Lines of eight words, chunks of five lines each reaching the note's last
  // line, as the index writer leaves a note that is in step.
  static void build(store::Connection& conn) {
    auto ok = conn.exec(fmt::format(
        R"(BEGIN;
INSERT INTO sources (id, kind, created_at) VALUES ('src', 'recorder', 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1)
INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at)
  SELECT printf('doc-%06d', i), 'src', printf('Note %d', i), 'audio', 'ready',
         1600000000000 + i * 60000, 0, 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * {1} - 1)
INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, text)
  SELECT printf('doc-%06d', i / {1}), i % {1}, (i % {1}) * 4000, (i % {1}) * 4000 + 3800,
         printf('we moved the router %d to the rack before friday and checked line %d', i % 977, i)
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * ({1} / {2}) - 1)
INSERT INTO chunks (doc_id, seg_lo, seg_hi, t_start_ms, t_end_ms, bbox_json, text, header)
  SELECT printf('doc-%06d', i / ({1} / {2})), (i % ({1} / {2})) * {2}, (i % ({1} / {2})) * {2} + {2} - 1,
         0, 0, '[]', printf('router w%d rack q%d', i % 4999, i % 3001), '' FROM n;
INSERT INTO meta (k, v) VALUES ('segment_count', {0} * {1}), ('chunk_count', {0} * ({1} / {2}));
COMMIT;
PRAGMA optimize;
PRAGMA wal_checkpoint(TRUNCATE);)",
        kNotes, kLinesPerNote, kLinesPerChunk));
    if (!ok) fmt::print(stderr, "{}\n", ok.error().message());
    check(ok.has_value(), "build");
  }

  ~Archive() { db.reset(); }
};

Archive& archive() {
  static Archive a;
  return a;
}

// The sweep as the worker runs it, with the given pause after each sweep
// that found nothing (the worker's is 2 s; none is the worst case): 0 none,
// 1 the former selection under one hold, 2 the pass over every document in
// short runs, 3 the same with the worker's memo (the program as it runs).
void sweep_loop(int variant, std::chrono::milliseconds pause, const std::atomic<bool>& stop,
                search::ChunkerSlot& slot) {
  auto& a = archive();
  search::IndexSweepMemo memo;
  while (!stop.load()) {
    for (auto slept = std::chrono::milliseconds(0); slept < pause && !stop.load(); slept += std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (variant == 1) {
      auto lock = a.db->lock();
      auto st = lock->cached(kFormerSelection);
      check(st.has_value(), "former selection");
      int rows = 0;
      while (*st->step()) ++rows;
      check(rows == 0, "the archive is in step");
    } else {
      auto found = search::run_index_sweep(*a.db, slot, variant == 3 ? &memo : nullptr);
      check(found && !*found, "the archive is in step");
    }
  }
}

double at(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_SearchWhileSweepIdles(benchmark::State& state) {
  auto& a = archive();
  const int variant = static_cast<int>(state.range(0));
  search::ChunkerSlot slot;
  slot.install(search::standard_chunker());
  std::atomic<bool> stop{false};
  std::thread sweeper;
  const std::chrono::milliseconds pause(state.range(1));
  if (variant != 0) sweeper = std::thread([&] { sweep_loop(variant, pause, stop, slot); });

  std::vector<double> wait_ms;
  std::vector<double> search_ms;
  int i = 0;
  for (auto _ : state) {
    // Searches arrive at unrelated moments, as a person types.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 7) % 11));
    auto start = Clock::now();
    { auto lock = a.db->lock(); }
    auto locked = Clock::now();
    auto rows = search::search_command(*a.db, fmt::format("{}{}", i % 2 ? 'w' : 'q', i % 997),
                                       std::nullopt, std::nullopt);
    check(rows.has_value(), "search");
    auto done = Clock::now();
    wait_ms.push_back(std::chrono::duration<double, std::milli>(locked - start).count());
    search_ms.push_back(std::chrono::duration<double, std::milli>(done - locked).count());
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    ++i;
  }
  stop = true;
  if (sweeper.joinable()) sweeper.join();
  state.counters["wait_p50_ms"] = at(wait_ms, 0.50);
  state.counters["wait_p99_ms"] = at(wait_ms, 0.99);
  state.counters["wait_max_ms"] = wait_ms.back();
  state.counters["search_p50_ms"] = at(search_ms, 0.50);
  state.counters["search_p99_ms"] = at(search_ms, 0.99);
}

// The sweep's selection of one run before it compared transcript revisions:
// the chunk spans and the blank-line guard only.
constexpr const char* kSpansOnlyRun = R"(
WITH spans AS (
  SELECT d.id AS id,
         COALESCE((SELECT max(k.seg_hi) FROM chunks k WHERE k.doc_id = d.id), -1) AS hi,
         (SELECT max(s.ord) FROM segments s WHERE s.doc_id = d.id) AS last
  FROM documents d
  WHERE d.rowid > ?1 AND d.rowid <= ?2 AND +d.deleted_at IS NULL
)
SELECT id FROM spans
WHERE last IS NOT NULL
  AND (hi > last
       OR (hi < last AND EXISTS (SELECT 1 FROM segments s
                                 WHERE s.doc_id = spans.id AND s.ord > spans.hi
                                   AND trim(s.text, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) <> ''))
       OR (hi >= 0 AND NOT EXISTS (SELECT 1 FROM segments s WHERE s.doc_id = spans.id
                                     AND trim(s.text, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) <> '')))
LIMIT ?3)";

// One idle pass over the archive: the former selection under one hold, the
// sweep as it runs (runs of 500 rowids, a 1 ms pause between them; without
// the memo, which would skip the pass), and the same runs with the spans-only
// selection the sweep used before it compared revisions. CPU time leaves the
// pauses out; hold_max_ms is the longest single hold (measured for variant 3;
// the sweep's own runs run the same loop).
void BM_IdlePass(benchmark::State& state) {
  auto& a = archive();
  search::ChunkerSlot slot;
  slot.install(search::standard_chunker());
  double hold_max_ms = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      auto lock = a.db->lock();
      auto st = lock->cached(kFormerSelection);
      auto row = st->step();
      check(row.has_value() && !*row, "in step");
    } else if (state.range(0) == 2) {
      check(!*search::run_index_sweep(*a.db, slot), "in step");
    } else {
      int64_t top = 0;
      {
        auto lock = a.db->lock();
        top = lock->query_i64("SELECT max(rowid) FROM documents")->value_or(0);
      }
      for (int64_t from = 0; from < top; from += 500) {
        if (from > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto start = Clock::now();
        auto lock = a.db->lock();
        auto st = lock->cached(kSpansOnlyRun);
        st->bind_all(from, from + 500, int64_t{8});
        auto row = st->step();
        check(row.has_value() && !*row, "in step");
        hold_max_ms = std::max(hold_max_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
  }
  if (state.range(0) == 3) state.counters["hold_max_ms"] = hold_max_ms;
}

// The counts a sweep refreshes once under the lock on this archive: as the
// index writer counts them now (0), and the former document count alone (1),
// the library's join of every live note to its source.
void BM_IndexCounts(benchmark::State& state) {
  auto& a = archive();
  for (auto _ : state) {
    auto lock = a.db->lock();
    if (state.range(0) == 0) {
      check(search::index_counts(*lock).has_value(), "counts");
    } else {
      auto n = lock->query_i64(
          "SELECT count(*) FROM documents d JOIN sources s ON s.id = d.source_id WHERE d.deleted_at IS NULL");
      check(n.has_value() && n->value_or(0) == kNotes, "former count");
    }
  }
}

}  // namespace

BENCHMARK(BM_IndexCounts)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePass)->Arg(1)->Arg(2)->Arg(3)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWhileSweepIdles)
    ->Args({0, 0})
    ->Args({1, 2000})
    ->Args({2, 0})
    ->Args({3, 2000})
    ->Iterations(150)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
