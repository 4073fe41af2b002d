// The settings view's storage figures over an archive of 100,000 notes, each
// with its own media file in the fan-out folders (sizes 1 to 4,096 bytes, so
// the sum is checked on every pass), plus a models folder of a few files.
// The files are written once in set-up and removed with the archive.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_check.h"
#include "settings/storage_commands.h"
#include "store/media_store.h"
#include "temp_archive.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;
using bench::check;

int64_t write_file(const fs::path& p, size_t bytes) {
  static const std::string filler(4096, 'x');
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, filler.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
  ::close(fd);
  return static_cast<int64_t>(bytes);
}

void BM_StorageStats(benchmark::State& state) {
  const int64_t files = state.range(0);
  bench::TempArchive a;
  settings::StoragePlaces places;
  places.data_dir = a.dir / "data";
  places.media_folder = places.data_dir / "media";
  places.models_folder = a.dir / "models";
  places.env.home = a.dir.string();
  {
    auto lock = a.db->lock();
    check(lock->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, media_sha, "
        "media_ext, created_at, updated_at) SELECT printf('doc-%06d', i), 'src', 'Note', 'audio', "
        "'ready', i, printf('%064x', i * 2654435761), 'm4a', 0, 0 FROM n",
        files)));
  }
  int64_t media_bytes = 0;
  for (int64_t i = 0; i < files; ++i) {
    std::string sha = fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761ULL);
    fs::path p = check(store::media_path(places.media_folder, sha, "m4a"));
    fs::create_directories(p.parent_path());
    media_bytes += write_file(p, static_cast<size_t>(i % 4096) + 1);
  }
  fs::create_directories(places.models_folder);
  int64_t model_bytes = 0;
  for (int i = 0; i < 4; ++i) model_bytes += write_file(places.models_folder / fmt::format("model-{}.bin", i), 4096);

  for (auto _ : state) {
    auto stats = check(settings::storage_stats(*a.db, places));
    if (stats.media_bytes != media_bytes || stats.model_bytes != model_bytes || stats.document_count != files) {
      state.SkipWithError("the figures do not match the files and notes written");
      break;
    }
    benchmark::DoNotOptimize(stats);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_StorageStats)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
