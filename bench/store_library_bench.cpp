// The first page of the library list (60 rows with tags and previews) on an
// archive of 100,000 notes and 2,000,000 lines, with and without filters, and
// on one whose notes all share one capture time; the sources list's counts
// with two large watched folders (100,000 and 20,000 files).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench_corpus.h"
#include "store/archive_open.h"
#include "store/library_filter.h"
#include "store/sources.h"

namespace {

using namespace bm::store;

// Each page benchmark hands one filter, sort and grouping to run_page, which times list_documents
// under the archive lock and reports the rows it got. The archives live in function-local statics,
// so the first benchmark to need one pays for opening and filling it, before its timed loop
// starts, and later ones reuse it. The sources list benchmark follows the same pattern with an
// archive of its own.
constexpr int kDocuments = 100'000;
constexpr int kLinesPerDocument = 20;
constexpr uint64_t kPage = 60;

// Built once with set-based inserts (see build_library_corpus).
ArchiveDbPtr library_archive(std::string_view name, bool one_capture_time) {
  // Keeps each folder object alive until the program ends, since the returned pointer carries only
  // the archive. The vector is constructed before the callers' static pointers are complete, so it
  // is destroyed after them.
  static std::vector<std::unique_ptr<bm::bench::CorpusDir>> dirs;
  dirs.push_back(std::make_unique<bm::bench::CorpusDir>(name));
  auto opened = bm::bench::check(open_archive_in(dirs.back()->path()));
  auto lock = opened->lock();
  // Fills the archive only when it holds no documents at all. The test is for emptiness, not for
  // kDocuments rows.
  if (bm::bench::check(lock->query_i64("SELECT count(*) FROM documents")).value_or(0) == 0)
    bm::bench::build_library_corpus(*lock, {.documents = kDocuments,
                                            .lines_per_document = kLinesPerDocument,
                                            .one_capture_time = one_capture_time});
  return opened;
}

ArchiveDb& archive() {
  static ArchiveDbPtr db = library_archive("store_library", false);
  return *db;
}

ArchiveDb& one_time_archive() {
  static ArchiveDbPtr db = library_archive("store_library_one_time", true);
  return *db;
}

// The default archive is evaluated at the call, and only when the caller leaves it out. It is
// therefore built before the loop is timed, and the one-capture-time benchmarks never build it.
void run_page(benchmark::State& state, const LibraryFilter& filter, LibrarySort sort,
              bool grouped, ArchiveDb& db = archive()) {
  size_t rows = 0;
  for (auto _ : state) {
    // Taken inside the loop, so each pass measures locking and unlocking along with the query.
    auto lock = db.lock();
    auto page = list_documents(*lock, filter, sort, grouped, kPage, 0);
    // SkipWithError does not leave a range-for loop by itself, hence the break. A failure on the
    // first pass leaves rows at 0.
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    rows = page->size();
    benchmark::DoNotOptimize(page);
  }
  // The count from the last pass. A full page gives 60, and a lower figure means the filter
  // matched fewer notes, which matters when comparing times.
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
  // The bounds work out to 1601200000000 and 1604800000000. The LL suffix is needed because 80'000
  // * 60'000 is 4,800,000,000, more than a 32-bit int holds.
  run_page(state,
           {.captured_after = 1600000000000 + 20'000 * 60'000LL,
            .captured_before = 1600000000000 + 80'000 * 60'000LL, .starred_only = true},
           LibrarySort::CapturedDesc, false);
}
void BM_FirstPage_TitleSort(benchmark::State& state) {
  run_page(state, {}, LibrarySort::TitleAsc, false);
}
// Differs from the unfiltered page only in the grouping flag, so the gap between the two is the
// cost of grouping.
void BM_FirstPage_GroupedByDevice(benchmark::State& state) {
  run_page(state, {}, LibrarySort::CapturedDesc, true);
}

// With every capture time equal, the sort key cannot separate any two notes, so this shows what a
// page costs when all rows tie.
void BM_FirstPage_OneCaptureTime(benchmark::State& state) {
  run_page(state, {}, LibrarySort::CapturedDesc, false, one_time_archive());
}
void BM_FirstPage_OneCaptureTimeOldestFirst(benchmark::State& state) {
  run_page(state, {}, LibrarySort::CapturedAsc, false, one_time_archive());
}

// Two watched folders of 100,000 and 20,000 files, each file its own folder's
// note, and a hundred of the larger folder's notes also found in the smaller.
ArchiveDb& two_folders_archive() {
  // Declared before db so that it is constructed first and destroyed last, after the archive
  // inside it.
  static bm::bench::CorpusDir dir("store_two_folders");
  static ArchiveDbPtr db = [] {
    auto opened = bm::bench::check(open_archive_in(dir.path()));
    auto lock = opened->lock();
    if (bm::bench::check(lock->query_i64("SELECT count(*) FROM documents")).value_or(0) == 0) {
      // Yields 0 to {0} - 1, so 100 gives 0 to 99. The first row comes out whatever the count, so
      // the count must be at least 1. The index is written out because fmt does not allow numbered
      // and automatic fields in one string, and the statements below add {1} and {2}.
      const char* numbers = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) ";
      // One transaction for the whole build: a run stopped halfway leaves no documents behind, so
      // the emptiness test above still holds on the next open.
      bm::bench::check(lock->exec("BEGIN"));
      // One configured path ends in a slash and the other does not, while the locations below have
      // a single slash after the folder in both cases. The plaud source gets no notes.
      bm::bench::check(lock->exec(
          "INSERT INTO sources (id, kind, display_name, config, created_at) VALUES "
          "('plaud','plaud','','{}',0), ('local-folder:a','local-folder','','{\"path\":\"/home/me/Notes\"}',0), "
          "('local-folder:b','local-folder','','{\"path\":\"/home/me/Work/\"}',0)"));
      for (const auto& [source, folder, count] : {std::tuple{"local-folder:a", "/home/me/Notes", 100'000},
                                                  std::tuple{"local-folder:b", "/home/me/Work", 20'000}}) {
        // fmt::runtime is needed because the format string is joined at run time. fmt replaces
        // only the braces and leaves %06d for SQLite's printf, so i = 7 gives the id
        // local-folder:a:000007.
        bm::bench::check(lock->exec(fmt::format(
            fmt::runtime(std::string(numbers) +
                         "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, "
                         "updated_at) SELECT printf('{1}:%06d', i), '{1}', 'Note', 'text', 'ready', i, i, i FROM n"),
            count, source)));
        // Spreads the files over 40 subfolders: i = 83 in the first folder gives
        // /home/me/Notes/3/note-000083.txt. The id pattern must match the one in the insert above,
        // or the location points at no note.
        bm::bench::check(lock->exec(fmt::format(
            fmt::runtime(std::string(numbers) +
                         "INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
                         "SELECT printf('{2}/%d/note-%06d.txt', i % 40, i), printf('{1}:%06d', i), '{1}', i FROM n"),
            count, source, folder)));
      }
      // Gives notes 0 to 99 of the larger folder a second location under the smaller one. No
      // document is added, and the notes' own source_id stays local-folder:a.
      bm::bench::check(lock->exec(fmt::format(
          fmt::runtime(std::string(numbers) +
                       "INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
                       "SELECT printf('/home/me/Work/copies/note-%06d.txt', i), printf('local-folder:a:%06d', i), "
                       "'local-folder:b', i FROM n"),
          100)));
      bm::bench::check(lock->exec("COMMIT"));
    }
    return opened;
  }();
  return *db;
}

void BM_SourcesList_TwoLargeFolders(benchmark::State& state) {
  ArchiveDb& db = two_folders_archive();
  int64_t counted = 0;
  for (auto _ : state) {
    auto lock = db.lock();
    auto rows = list_source_rows(*lock);
    if (!rows) {
      state.SkipWithError(rows.error().message().c_str());
      break;
    }
    // Starts again on each pass, so the counter shows one pass's total and not a sum over all
    // passes.
    counted = 0;
    for (const auto& s : *rows) counted += s.document_count;
  }
  // 100,000 + 20,000 + the hundred copies counted for the smaller folder.
  state.counters["counted"] = static_cast<double>(counted);
}
BENCHMARK(BM_SourcesList_TwoLargeFolders)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Gives all page benchmarks the same unit and repetitions, so their figures can be compared
// directly.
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
PAGE_BENCH(BM_FirstPage_OneCaptureTime);
PAGE_BENCH(BM_FirstPage_OneCaptureTimeOldestFirst);

}  // namespace

BENCHMARK_MAIN();
