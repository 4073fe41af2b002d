// Opening an archive of 100,000 notes written by an older build: the backup
// taken before the upgrade and the whole open (backup plus migrations).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/archive_backup.h"
#include "store/archive_open.h"
#include "store/migrations.h"
#include "store/vector_extension.h"

namespace {

namespace fs = std::filesystem;
using namespace bm::store;

// Builds one template archive at kOldVersion, then measures on copies of it so that the template
// stays at the old version. The backup benchmark needs a single copy and clears the backups
// between passes. The open benchmark needs a new copy each pass, because opening upgrades the
// file. Copying and clearing are kept out of the timings.
constexpr int kDocuments = 100'000;
constexpr int kSegmentsPerDocument = 3;
constexpr int64_t kOldVersion = 19;

fs::path make_temp_dir() {
  // mkdtemp writes the final name over the X characters, so it needs a modifiable string. The
  // caller removes the folder.
  std::string tmpl = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void check(const bm::Status& s) {
  if (!s) {
    fmt::print(stderr, "{}\n", s.error().message());
    std::abort();
  }
}

// Removes the template's folder when the program ends.
struct TemplateDir {
  fs::path path = make_temp_dir();
  ~TemplateDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, and an exception leaving a destructor
    // would end the program.
    fs::remove_all(path, ec);
  }
};

// An archive at kOldVersion holding kDocuments notes with lines, built once.
const fs::path& template_archive() {
  static TemplateDir holder;
  static const fs::path path = [] {
    const fs::path& dir = holder.path;
    register_vector_extension();
    auto conn = open_archive_connection(dir / kArchiveFileName);
    if (!conn) std::abort();
    // Applies only the first 19 entries of the migration list, which leaves the archive at
    // kOldVersion as long as each entry raises the version by one.
    check(migrate_archive(*conn, dir, archive_migrations().first(kOldVersion)));
    check(conn->exec("BEGIN"));
    check(conn->exec("INSERT INTO sources(id, kind, created_at) VALUES ('s', 'recorder', 1)"));
    // Parameters are reused: ?1 fills both id and external_id, and ?3 fills all three times.
    auto doc = conn->prepare(
        "INSERT INTO documents(id, source_id, external_id, title, modality, captured_at, "
        "created_at, updated_at) VALUES (?1, 's', ?1, ?2, 'audio', ?3, ?3, ?3)");
    auto seg = conn->prepare("INSERT INTO segments(doc_id, ord, t_start_ms, t_end_ms, text) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int i = 0; i < kDocuments; ++i) {
      std::string id = fmt::format("doc-{:06}", i);
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      doc->reset();
      doc->bind_all(id, fmt::format("Recording {}", i), int64_t{1'600'000'000'000} + i);
      check(doc->run());
      for (int s = 0; s < kSegmentsPerDocument; ++s) {
        seg->reset();
        seg->bind_all(id, s, s * 4000, s * 4000 + 3900,
                      fmt::format("line {} of recording {} about the harbour and the ferry", s, i));
        check(seg->run());
      }
    }
    check(conn->exec("COMMIT"));
    // The benchmarks copy only the main database file, so the rows must be moved into it from the
    // write-ahead log first.
    check(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return dir / kArchiveFileName;
  }();
  return path;
}

void BM_BackupBeforeMigrating(benchmark::State& state) {
  fs::path dir = make_temp_dir();
  fs::copy_file(template_archive(), dir / kArchiveFileName);
  auto conn = open_archive_connection(dir / kArchiveFileName);
  if (!conn) std::abort();
  for (auto _ : state) {
    auto r = backup_before_migrating(*conn, dir / kBackupsDirName, kOldVersion);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    // Each pass starts with no backups folder and so writes a whole new backup.
    fs::remove_all(dir / kBackupsDirName);
    state.ResumeTiming();
  }
  state.counters["archive_MiB"] =
      static_cast<double>(fs::file_size(template_archive())) / (1024.0 * 1024.0);
  fs::remove_all(dir);
}
BENCHMARK(BM_BackupBeforeMigrating)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenAndMigrate(benchmark::State& state) {
  for (auto _ : state) {
    // The first pause also covers building the template, if no earlier benchmark has done so.
    state.PauseTiming();
    fs::path dir = make_temp_dir();
    fs::copy_file(template_archive(), dir / kArchiveFileName);
    state.ResumeTiming();
    auto db = open_archive_in(dir);
    if (!db) state.SkipWithError(db.error().message().c_str());
    state.PauseTiming();
    // Drops the archive handle before its folder is removed, with the timer stopped so that this
    // is not measured.
    db->reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAndMigrate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
