// The first page of the library list (60 rows with tags and previews) on an
// archive of 100,000 notes and 2,000,000 lines, with and without filters.
#include <benchmark/benchmark.h>

#include "bench_corpus.h"
#include "store/archive_open.h"
#include "store/library_filter.h"

namespace {

using namespace bm::store;

constexpr int kDocuments = 100'000;
constexpr int kLinesPerDocument = 20;
constexpr uint64_t kPage = 60;

// Built once with set-based inserts (see build_library_corpus).
ArchiveDb& archive() {
  static bm::bench::CorpusDir dir("store_library");
  static ArchiveDbPtr db = [] {
    auto opened = bm::bench::check(open_archive_in(dir.path()));
    auto lock = opened->lock();
    if (bm::bench::check(lock->query_i64("SELECT count(*) FROM documents")).value_or(0) == 0)
      bm::bench::build_library_corpus(*lock, {.documents = kDocuments,
                                              .lines_per_document = kLinesPerDocument});
    return opened;
  }();
  return *db;
}

void run_page(benchmark::State& state, const LibraryFilter& filter, LibrarySort sort,
              bool grouped) {
  ArchiveDb& db = archive();
  size_t rows = 0;
  for (auto _ : state) {
    auto lock = db.lock();
    auto page = list_documents(*lock, filter, sort, grouped, kPage, 0);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    rows = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_FirstPage_NoFilter(benchmark::State& state) {
  run_page(state, {}, LibrarySort::CapturedDesc, false);
}
void BM_FirstPage_Kinds(benchmark::State& state) {
  run_page(state, {.kinds = {SourceKind::HiDock, SourceKind::Plaud}}, LibrarySort::CapturedDesc,
           false);
}
void BM_FirstPage_FolderSource(benchmark::State& state) {
  run_page(state, {.source_ids = {"local-folder:a"}}, LibrarySort::CapturedDesc, false);
}
void BM_FirstPage_Tag(benchmark::State& state) {
  run_page(state, {.tags = {"work"}}, LibrarySort::CapturedDesc, false);
}
void BM_FirstPage_NoTranscript(benchmark::State& state) {
  run_page(state, {.no_transcript = true}, LibrarySort::CapturedDesc, false);
}
void BM_FirstPage_CaptureRangeStarred(benchmark::State& state) {
  run_page(state,
           {.captured_after = 1600000000000 + 20'000 * 60'000LL,
            .captured_before = 1600000000000 + 80'000 * 60'000LL, .starred_only = true},
           LibrarySort::CapturedDesc, false);
}
void BM_FirstPage_TitleSort(benchmark::State& state) {
  run_page(state, {}, LibrarySort::TitleAsc, false);
}
void BM_FirstPage_GroupedByDevice(benchmark::State& state) {
  run_page(state, {}, LibrarySort::CapturedDesc, true);
}

#define PAGE_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
PAGE_BENCH(BM_FirstPage_NoFilter);
PAGE_BENCH(BM_FirstPage_Kinds);
PAGE_BENCH(BM_FirstPage_FolderSource);
PAGE_BENCH(BM_FirstPage_Tag);
PAGE_BENCH(BM_FirstPage_NoTranscript);
PAGE_BENCH(BM_FirstPage_CaptureRangeStarred);
PAGE_BENCH(BM_FirstPage_TitleSort);
PAGE_BENCH(BM_FirstPage_GroupedByDevice);

}  // namespace

BENCHMARK_MAIN();
