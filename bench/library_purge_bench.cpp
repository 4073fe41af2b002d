// Emptying a Trash of 1,000 and 10,000 notes beside as many kept ones, with
// the archive's purge indexes and without them (the schema before they
// existed), and the storage sweep over a media folder of 100,000 files.
// Every trashed note has a recording, a waveform, three retained jobs, lines
// and chunks; every fifth is a notebook with two pages (image and strokes);
// one in five has a chat; every hundredth shares its recording with a kept
// note. The media files are real, aged past the grace hour.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_check.h"
#include "core/clock.h"
#include "library/purge.h"
#include "library/trash_commands.h"
#include "store/media_store.h"
#include "temp_archive.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;
using bench::check;

constexpr int64_t kTwoHoursS = 2 * 3600;

// The indexes the purge relies on; the "before" arm drops them.
constexpr const char* kPurgeIndexes[] = {"ix_jobs_doc",         "ix_chats_doc",      "ix_doc_media_sha",
                                         "ix_doc_peaks_sha",    "ix_doc_narration_sha", "ix_page_image_sha",
                                         "ix_page_strokes_sha"};

void age(const fs::path& p) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= kTwoHoursS;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

void write_blob(const fs::path& media, const std::string& sha, const std::string& ext) {
  fs::path p = check(store::media_path(media, sha, ext));
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << sha;
  age(p);
}

// Writes every blob the archive's rows name as a real aged file.
void write_referenced_blobs(store::Connection& conn, const fs::path& media) {
  auto st = check(conn.prepare(
      "SELECT media_sha, media_ext FROM documents WHERE media_sha IS NOT NULL "
      "UNION SELECT peaks_sha, 'bmpk' FROM documents WHERE peaks_sha IS NOT NULL "
      "UNION SELECT image_sha, image_ext FROM pages "
      "UNION SELECT strokes_sha, 'rm' FROM pages WHERE strokes_sha IS NOT NULL"));
  while (check(st.step())) write_blob(media, st.col_text(0), st.col_text(1));
}

// `trashed` notes in the Trash and as many live ones, numbered from 0; the
// trashed ones are the odd numbers, so both sets spread over the table.
void build_notes(store::Connection& c, int64_t trashed) {
  const int64_t n = 2 * trashed;
  const std::string numbers = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) ", n);
  check(c.exec("BEGIN"));
  check(c.exec(numbers +
               "INSERT INTO documents (id, source_id, title, modality, status, captured_at, "
               "media_sha, media_ext, peaks_sha, created_at, updated_at, deleted_at) "
               "SELECT printf('doc-%06d', i), 'src', printf('Note %d', i), "
               "CASE WHEN i % 5 = 1 THEN 'ink' ELSE 'audio' END, 'ready', i * 60000, "
               "lower(hex(randomblob(32))), 'm4a', lower(hex(randomblob(32))), 0, 0, "
               "CASE WHEN i % 2 = 1 THEN 1700000000000 END FROM n"));
  // A kept note holding the same recording as a trashed one.
  check(c.exec(
      "UPDATE documents SET media_sha = (SELECT t.media_sha FROM documents t "
      "WHERE t.id = printf('doc-%06d', CAST(substr(documents.id, 5) AS INTEGER) + 1)) "
      "WHERE CAST(substr(id, 5) AS INTEGER) % 200 = 0"));
  check(c.exec(
      "INSERT INTO pages (doc_id, page_no, image_sha, image_ext, width, height, strokes_sha) "
      "SELECT d.id, p.no, lower(hex(randomblob(32))), 'png', 1404, 1872, lower(hex(randomblob(32))) "
      "FROM documents d, (SELECT 1 AS no UNION ALL SELECT 2) p WHERE d.modality = 'ink'"));
  check(c.exec(
      "INSERT INTO jobs (id, kind, state, doc_id, source_id, label, created_at, finished_at) "
      "SELECT d.id || '-' || k.kind, k.kind, 'done', d.id, 'src', '', 0, 1 FROM documents d, "
      "(SELECT 'fetch' AS kind UNION ALL SELECT 'transcribe' UNION ALL SELECT 'index') k"));
  check(c.exec(
      "INSERT INTO chats (id, doc_id, created_at, updated_at) "
      "SELECT 'chat-' || id, id, 0, 0 FROM documents WHERE CAST(substr(id, 5) AS INTEGER) % 10 < 2"));
  check(c.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
      "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, text) "
      "SELECT printf('doc-%06d', i / 10), i % 10, (i % 10) * 4000, (i % 10) * 4000 + 3900, "
      "printf('line %d about the harbour and the ferry', i) FROM n",
      n * 10)));
  check(c.exec(
      "INSERT INTO chunks (doc_id, seg_lo, seg_hi, t_start_ms, t_end_ms, text) "
      "SELECT doc_id, min(ord), max(ord), min(t_start_ms), max(t_end_ms), group_concat(text, ' ') "
      "FROM segments GROUP BY doc_id, ord / 5"));
  check(c.exec("COMMIT"));
  check(c.exec("ANALYZE"));
}

// Args: trashed notes, purge indexes present (1) or dropped (0).
void BM_TrashEmpty(benchmark::State& state) {
  const int64_t trashed = state.range(0);
  const bool indexed = state.range(1) != 0;
  uint64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempArchive a;
    fs::path media = a.dir / "data" / "media";
    {
      auto lock = a.db->lock();
      build_notes(*lock, trashed);
      if (!indexed)
        for (const char* index : kPurgeIndexes) check(lock->exec(fmt::format("DROP INDEX {}", index)));
      write_referenced_blobs(*lock, media);
    }
    state.ResumeTiming();
    auto report = check(library::trash_empty(*a.db, media));
    state.PauseTiming();
    if (report.documents != static_cast<uint64_t>(trashed)) {
      state.SkipWithError("not every trashed note was purged");
      break;
    }
    removed = report.blobs;
    state.ResumeTiming();
  }
  state.counters["blobs_removed"] = static_cast<double>(removed);
}

// Where the time of a purge with the indexes goes: phase 1 (rows, reference
// counts, commit) and phase 2 (vectors, the unlinks, each blob counted again
// under the lock).
void BM_PurgePhases(benchmark::State& state) {
  const int64_t trashed = state.range(0);
  double phase1_ms = 0, phase2_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempArchive a;
    fs::path media = a.dir / "data" / "media";
    std::vector<std::string> ids;
    {
      auto lock = a.db->lock();
      build_notes(*lock, trashed);
      write_referenced_blobs(*lock, media);
      auto st = check(lock->prepare("SELECT id FROM documents WHERE deleted_at IS NOT NULL"));
      while (check(st.step())) ids.push_back(st.col_text(0));
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    library::PurgePlan plan;
    {
      auto lock = a.db->lock();
      auto tx = check(lock->begin());
      plan = check(library::purge_documents(*lock, ids));
      check(tx.commit());
    }
    auto committed = std::chrono::steady_clock::now();
    check(library::remove_purged_blobs(*a.db, media, plan, unix_millis_now()));
    auto done = std::chrono::steady_clock::now();
    phase1_ms = std::chrono::duration<double, std::milli>(committed - start).count();
    phase2_ms = std::chrono::duration<double, std::milli>(done - committed).count();
  }
  state.counters["phase1_ms"] = phase1_ms;
  state.counters["phase2_ms"] = phase2_ms;
}

// 100,000 notes each naming one media file, and 10,000 files no row names;
// each pass removes those 10,000 (written again between passes).
void BM_StorageSweep(benchmark::State& state) {
  const int64_t files = state.range(0);
  const int64_t strays = files / 10;
  bench::TempArchive a;
  fs::path media = a.dir / "data" / "media";
  {
    auto lock = a.db->lock();
    check(lock->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, media_sha, "
        "media_ext, created_at, updated_at) SELECT printf('doc-%06d', i), 'src', 'Note', 'audio', "
        "'ready', i, lower(hex(randomblob(32))), 'm4a', 0, 0 FROM n",
        files - strays)));
    write_referenced_blobs(*lock, media);
  }
  std::vector<std::string> stray_shas;
  for (int64_t i = 0; i < strays; ++i) stray_shas.push_back(fmt::format("{:064x}", (i + 1) * 0x9e3779b97f4a7c15ULL));
  for (auto& sha : stray_shas) std::reverse(sha.begin(), sha.end());  // spread over the fan-out folders
  uint64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& sha : stray_shas) write_blob(media, sha, "m4a");
    state.ResumeTiming();
    auto report = check(library::storage_sweep(*a.db, media, unix_millis_now()));
    state.PauseTiming();
    removed = report.blobs;
    if (removed != static_cast<uint64_t>(strays)) {
      state.SkipWithError("the sweep did not remove exactly the unreferenced files");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["removed"] = static_cast<double>(removed);
}

}  // namespace

BENCHMARK(BM_TrashEmpty)
    ->ArgNames({"trashed", "indexes"})
    ->Args({1'000, 0})
    ->Args({1'000, 1})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgePhases)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageSweep)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
