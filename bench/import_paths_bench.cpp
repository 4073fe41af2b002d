// Dropping 1,000 small files at once, each figure beside its floor: the whole
// import_paths call into a fresh archive (check, classify, copy with a full
// sync, text read, one transaction and one tag per file); the same drop again,
// when every file is already held; and storing the same files bare. The
// machine's load average is reported with each.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_check.h"
#include "bench/bench_env.h"
#include "core/unique_fd.h"
#include "sources/folder/import_commands.h"
#include "store/archive_open.h"
#include "store/launch_upkeep.h"
#include "store/media_store.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;

constexpr int kFiles = 1'000;

using bench::load_average;
using bench::make_temp;

// 1,000 notes of about 200 bytes in one folder, half Markdown, half text,
// each with its own content.
struct Drop {
  fs::path root = make_temp("bm-drop");
  std::vector<std::string> paths;
  Drop() {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = root / fmt::format("note {:04}.{}", i, i % 2 ? "md" : "txt");
      std::ofstream(p) << fmt::format("Note {} of the dropped files.\n\n", i) << std::string(160, 'd') << '\n';
      paths.push_back(p.string());
    }
  }
  ~Drop() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Archive {
  fs::path dir = make_temp("bm-drop-archive");
  store::ArchiveDbPtr db = bench::check(store::open_archive_in(dir / "data"));
  Archive() {
    auto lock = db->lock();
    bench::check(store::upkeep_sources(*lock));
  }
  ~Archive() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  settings::ImportPlaces places() const { return {db, dir / "data" / "media", {}}; }
};

void note_load(benchmark::State& state, double before) {
  state.counters["load_before"] = before;
  state.counters["load_after"] = load_average();
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(kFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DropNewFiles1k(benchmark::State& state) {
  Drop drop;
  const double load = load_average();
  for (auto _ : state) {
    state.PauseTiming();
    auto archive = std::make_unique<Archive>();
    state.ResumeTiming();
    auto report = bench::check(settings::import_paths(archive->places(), drop.paths));
    if (report.imported != kFiles) state.SkipWithError("not every file became a note");
    state.PauseTiming();
    archive.reset();
    state.ResumeTiming();
  }
  note_load(state, load);
}
BENCHMARK(BM_DropNewFiles1k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same drop into an archive that holds every file: each is still read,
// hashed and checked, and found.
void BM_DropHeldFiles1k(benchmark::State& state) {
  Drop drop;
  Archive archive;
  bench::check(settings::import_paths(archive.places(), drop.paths));
  const double load = load_average();
  for (auto _ : state) {
    auto report = bench::check(settings::import_paths(archive.places(), drop.paths));
    if (report.already_had != kFiles) state.SkipWithError("a held file was imported again");
  }
  note_load(state, load);
}
BENCHMARK(BM_DropHeldFiles1k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: each file opened and stored by stream into a fresh media folder
// (hash, full sync, rename), nothing classified, recorded or tagged.
void BM_StoreOnly1k(benchmark::State& state) {
  Drop drop;
  const double load = load_average();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path media = make_temp("bm-drop-media");
    state.ResumeTiming();
    bench::store_each_bare(drop.paths, media);
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(media, ec);
    state.ResumeTiming();
  }
  note_load(state, load);
}
BENCHMARK(BM_StoreOnly1k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
