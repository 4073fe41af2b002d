// Waits behind the embed worker's vector sweep on a 100,000-note archive
// whose every chunk has a vector in both stores, while a server on this
// machine embeds: a second thread sweeps back to back (the worst case of its
// once-a-minute pace) while commands take the archive lock at unrelated
// moments and read a setting, as settings_get does. Each command records how
// long it waited for the lock. Variant 0 runs no sweep (the commands' own
// time), 1 the sweep as it runs (windows of stored vectors, one hold each),
// 2 the former pass: every document with vectors read with its source under
// one hold of the lock, 3 the pass that drops: before each sweep the vectors
// of the disallowed source are given back (commands that overlap that are
// left out), so every sweep drops one vector in ten, as after a withdrawn
// permission. Nine notes in ten come from allowed sources and two watched
// folders, one disallowed, so the sweep tests every note; after its first
// pass it drops none, but in variant 3.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_corpus.h"
#include "search/vector_arm.h"
#include "search/embedder.h"
#include "search/vector_store.h"
#include "store/archive_open.h"
#include "store/settings_kv.h"

namespace {

using namespace bm;
using Clock = std::chrono::steady_clock;

// BM_VECTOR_SWEEP_NOTES sets a smaller archive for a quick look.
const int64_t kNotes = [] {
  const char* v = std::getenv("BM_VECTOR_SWEEP_NOTES");
  return v && *v ? std::atoll(v) : int64_t{100'000};
}();

using bench::require;

struct Archive {
  bench::CorpusDir dir{fmt::format("vector-sweep-{}", kNotes)};
  store::ArchiveDbPtr db;

  Archive() {
    auto opened = store::open_archive_in(dir.path() / "data");
    require(opened.has_value(), "open");
    db = *opened;
    auto lock = db->lock();
    auto built = lock->query_i64("SELECT count(*) FROM documents");
    require(built.has_value(), "count notes");
    if (built->value_or(0) != kNotes) build(*lock);
  }

  // One chunk per note; every chunk with a 384-wide vector in both stores.
  static void build(store::Connection& conn) {
    auto ok = conn.exec(fmt::format(
        R"(BEGIN;
INSERT INTO sources (id, kind, created_at, own_server_embed) VALUES
  ('rec', 'recorder', 0, 1), ('plaud', 'plaud', 0, 1), ('hidden', 'hidock-usb', 0, 0);
INSERT INTO sources (id, kind, created_at, own_server_embed, config) VALUES
  ('f1', 'local-folder', 0, 1, '{{"path":"/home/me/Notes"}}'),
  ('f2', 'local-folder', 0, 1, '{{"path":"/home/me/Work"}}');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1)
INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at)
  SELECT printf('doc-%06d', i),
         CASE i % 10 WHEN 0 THEN 'hidden' WHEN 1 THEN 'f1' WHEN 2 THEN 'f2' WHEN 3 THEN 'plaud' ELSE 'rec' END,
         printf('Note %d', i), 'audio', 'ready', 1600000000000 + i * 60000, 0, 0 FROM n;
INSERT INTO document_locations (path, doc_id, source_id, seen_at)
  SELECT CASE source_id WHEN 'f1' THEN '/home/me/Notes/' ELSE '/home/me/Work/' END || id || '.txt', id, source_id, 0
  FROM documents WHERE source_id IN ('f1', 'f2');
INSERT INTO chunks (doc_id, seg_lo, seg_hi, t_start_ms, t_end_ms, bbox_json, text, header)
  SELECT id, 0, 0, 0, 0, '[]', 'router rack ' || id, '' FROM documents;
INSERT INTO chunk_vec_blob (chunk_id, embedding) SELECT id, zeroblob(1536) FROM chunks;
INSERT INTO vec_chunks (chunk_id, embedding) SELECT id, vec_f32(zeroblob(1536)) FROM chunks;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);)",
        kNotes));
    if (!ok) fmt::print(stderr, "{}\n", ok.error().message());
    require(ok.has_value(), "build");
  }
};

Archive& archive() {
  static Archive a;
  return a;
}

// Gives back the vectors a sweep drops (the withdrawn source's), so the next
// sweep drops them again.
void restore_withdrawn(store::ArchiveDb& db) {
  auto lock = db.lock();
  auto ok = lock->exec(R"(BEGIN;
CREATE TEMP TABLE IF NOT EXISTS withdrawn(id INTEGER PRIMARY KEY);
DELETE FROM withdrawn;
INSERT INTO withdrawn SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id
  WHERE d.source_id = 'hidden' AND c.id NOT IN (SELECT chunk_id FROM chunk_vec_blob);
INSERT INTO chunk_vec_blob (chunk_id, embedding) SELECT id, zeroblob(1536) FROM withdrawn;
INSERT INTO vec_chunks (chunk_id, embedding) SELECT id, vec_f32(zeroblob(1536)) FROM withdrawn;
COMMIT;
PRAGMA wal_checkpoint(RESTART);)");
  if (!ok) fmt::print(stderr, "{}\n", ok.error().message());
  require(ok.has_value(), "restore");
  // The tens of megabytes written here would still be going to disk while the
  // sweep runs, and every sync the sweep's checkpoints make would wait for them.
  ::sync();
}

// The former pass: every document with vectors, read with its source under
// one hold of the lock.
void former_sweep(store::ArchiveDb& db) {
  auto lock = db.lock();
  auto tx = lock->begin();
  require(tx.has_value(), "begin");
  auto st = lock->cached("SELECT DISTINCT c.doc_id FROM chunks c WHERE c.id IN (SELECT chunk_id FROM chunk_vec_blob)");
  require(st.has_value(), "documents with vectors");
  std::vector<std::string> docs;
  while (*st->step()) docs.push_back(st->col_text(0));
  st->reset();
  for (const auto& doc : docs) require(search::document_embed_consent(*lock, doc, false).has_value(), "consent");
  require(tx->commit().has_value(), "commit");
}

double at(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The former pass grows with the square of the notes (every document reads
// every folder source): minutes at 100,000 notes.
constexpr int64_t kFormerPassLimit = 10'000;

void BM_CommandWhileVectorSweepRuns(benchmark::State& state) {
  auto& a = archive();
  const int variant = static_cast<int>(state.range(0));
  if (variant == 2 && kNotes > kFormerPassLimit) {
    state.SkipWithError("the former pass: run with BM_VECTOR_SWEEP_NOTES=10000");
    return;
  }
  const search::ActiveEmbedder active = search::ActiveOwnServer{nullptr, store::endpoints::EndpointClass::Loopback};
  std::atomic<bool> stop{false};
  std::atomic<int> sweeps{0};
  // Odd while the dropped vectors are being given back: waits behind that
  // are not the sweep's and are left out.
  std::atomic<int> restoring{0};
  std::thread sweeper;
  if (variant != 0) {
    sweeper = std::thread([&] {
      while (!stop.load()) {
        if (variant == 3) {
          ++restoring;
          restore_withdrawn(*a.db);
          ++restoring;
        }
        if (variant != 2) {
          require(search::sweep_ineligible_vectors(*a.db, active).has_value(), "sweep");
        } else {
          former_sweep(*a.db);
        }
        ++sweeps;
      }
    });
  }
  std::vector<double> wait_ms;
  int i = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 7) % 11));
    const int restore_before = restoring.load();
    auto start = Clock::now();
    auto lock = a.db->lock();
    auto locked = Clock::now();
    require(store::settings_kv_get(*lock, "theme").has_value(), "read a setting");
    const double waited = std::chrono::duration<double, std::milli>(locked - start).count();
    if (restore_before % 2 == 0 && restoring.load() == restore_before) {
      wait_ms.push_back(waited);
      // BM_SHOW_WAITS lists each long wait with the sweeps finished before it.
      if (std::getenv("BM_SHOW_WAITS") && waited > 20)
        fmt::print(stderr, "wait {:.1f} ms at command {} after {} sweeps\n", waited, i, sweeps.load());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ++i;
  }
  stop = true;
  if (sweeper.joinable()) sweeper.join();
  if (wait_ms.empty()) {
    state.SkipWithError("every command overlapped a restore");
    return;
  }
  state.counters["wait_p50_ms"] = at(wait_ms, 0.50);
  state.counters["wait_p99_ms"] = at(wait_ms, 0.99);
  state.counters["wait_max_ms"] = wait_ms.back();
  state.counters["sweeps"] = sweeps.load();
  state.counters["commands"] = static_cast<double>(wait_ms.size());
}

// The longest single window of a pass: one hold of the lock, as the sweep
// takes it.
void BM_VectorSweepWindowHold(benchmark::State& state) {
  auto& a = archive();
  double hold_max_ms = 0, steady_max_ms = 0;
  int pass = 0;
  for (auto _ : state) {
    ++pass;
    search::VectorExclusions exclusions;
    {
      auto lock = a.db->lock();
      exclusions = *search::vector_exclusions_for(*lock, true);
    }
    int64_t after = 0;
    while (true) {
      auto start = Clock::now();
      auto lock = a.db->lock();
      auto tx = lock->begin();
      auto w = search::drop_ineligible_window(*lock, exclusions, after, search::kVectorSweepWindow);
      require(tx.has_value() && w.has_value() && tx->commit().has_value(), "window");
      double held = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      hold_max_ms = std::max(hold_max_ms, held);
      if (pass > 1) steady_max_ms = std::max(steady_max_ms, held);
      if (!w->last) break;
      after = *w->last;
    }
  }
  // The first pass may drop vectors; later ones only test them.
  state.counters["hold_max_ms"] = hold_max_ms;
  state.counters["hold_max_later_ms"] = steady_max_ms;
}

// One whole sweep's own time, windows and all.
void BM_VectorSweepPass(benchmark::State& state) {
  auto& a = archive();
  const search::ActiveEmbedder active = search::ActiveOwnServer{nullptr, store::endpoints::EndpointClass::Loopback};
  if (state.range(0) == 2 && kNotes > kFormerPassLimit) {
    state.SkipWithError("the former pass: run with BM_VECTOR_SWEEP_NOTES=10000");
    return;
  }
  for (auto _ : state) {
    if (state.range(0) == 3) {
      state.PauseTiming();
      restore_withdrawn(*a.db);
      state.ResumeTiming();
    }
    if (state.range(0) != 2) {
      require(search::sweep_ineligible_vectors(*a.db, active).has_value(), "sweep");
    } else {
      former_sweep(*a.db);
    }
  }
}

}  // namespace

BENCHMARK(BM_VectorSweepWindowHold)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSweepPass)->Arg(1)->Arg(2)->Arg(3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandWhileVectorSweepRuns)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Long enough for several dropping passes.
BENCHMARK(BM_CommandWhileVectorSweepRuns)->Arg(3)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
