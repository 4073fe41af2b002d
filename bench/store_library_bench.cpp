// The first page of the library list (60 rows with tags and previews) on an
// archive of 100,000 notes and 2,000,000 lines, with and without filters.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/archive_open.h"
#include "store/library_filter.h"

namespace {

namespace fs = std::filesystem;
using namespace bm::store;

constexpr int kDocuments = 100'000;
constexpr int kLinesPerDocument = 20;
constexpr uint64_t kPage = 60;

void check(const bm::Status& s) {
  if (!s) {
    fmt::print(stderr, "{}\n", s.error().message());
    std::abort();
  }
}

struct ArchiveDir {
  fs::path path;
  ArchiveDir() {
    std::string tmpl = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~ArchiveDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Built once with set-based inserts: nine device and app sources plus two
// watched folders; every tenth note also lies under a folder, every
// twentieth is tagged, every fiftieth is in the Trash, every seventh has no
// lines yet.
ArchiveDb& archive() {
  static ArchiveDir dir;
  static ArchiveDbPtr db = [] {
    auto opened = open_archive_in(dir.path);
    if (!opened) {
      fmt::print(stderr, "{}\n", opened.error().message());
      std::abort();
    }
    auto lock = (*opened)->lock();
    Connection& c = *lock;
    check(c.exec("BEGIN"));
    check(c.exec(
        "INSERT INTO sources (id, kind, display_name, config, created_at) VALUES "
        "('plaud','plaud','',  '{}',0), ('hi-dock','hi-dock','','{}',0), "
        "('hi-dock-usb','hi-dock-usb','','{}',0), ('re-markable','re-markable','','{}',0), "
        "('re-markable-usb','re-markable-usb','','{}',0), ('inq','inq','','{}',0), "
        "('recorder','recorder','','{}',0), ('authored','authored','','{}',0), "
        "('sample','sample','','{}',0), "
        "('local-folder:a','local-folder','','{\"path\":\"/home/me/Notes\"}',0), "
        "('local-folder:b','local-folder','','{\"path\":\"/home/me/Work/\"}',0)"));
    check(c.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1), "
        "src(k, id) AS (VALUES (0,'plaud'),(1,'hi-dock'),(2,'hi-dock-usb'),(3,'re-markable'),"
        "(4,'re-markable-usb'),(5,'inq'),(6,'recorder'),(7,'authored'),(8,'local-folder:a'),"
        "(9,'local-folder:b'),(10,'sample')) "
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, duration_ms, "
        "starred, created_at, updated_at, deleted_at) "
        "SELECT printf('doc-%06d', i), src.id, printf('Note %d about the harbour', (i * 7919) % {0}), "
        "CASE WHEN src.id LIKE 're-%' OR src.id = 'inq' THEN 'ink' "
        "WHEN src.id = 'authored' THEN 'text' ELSE 'audio' END, "
        "CASE WHEN i % 13 = 0 THEN 'processing' ELSE 'ready' END, "
        "1600000000000 + i * 60000, CASE WHEN i % 3 = 0 THEN NULL ELSE (i % 3600) * 1000 END, "
        "i % 11 = 0, 1600000000000 + i * 60000, 1600000000000 + i * 60000, "
        "CASE WHEN i % 50 = 0 THEN 1700000000000 END "
        "FROM n JOIN src ON src.k = i % 11",
        kDocuments)));
    check(c.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
        "INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, text, origin) "
        "SELECT printf('doc-%06d', i / {1}), i % {1}, (i % {1}) * 4000, (i % {1}) * 4000 + 3900, "
        "printf('line %d of the recording about the harbour, the ferry and the tide', i % {1}), "
        "'whisper-local' FROM n WHERE (i / {1}) % 7 <> 0",
        kDocuments * kLinesPerDocument, kLinesPerDocument)));
    check(c.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM n WHERE i < {0} - 10) "
        "INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
        "SELECT printf('/home/me/Notes/%d/rec-%06d.m4a', i % 40, i), printf('doc-%06d', i), "
        "'local-folder:a', i FROM n",
        kDocuments)));
    check(c.exec("INSERT INTO tags (name, created_at) VALUES ('work', 0), ('home', 0)"));
    check(c.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 20 FROM n WHERE i < {0} - 20) "
        "INSERT INTO document_tags (doc_id, tag) SELECT printf('doc-%06d', i), "
        "CASE WHEN i % 40 = 0 THEN 'work' ELSE 'home' END FROM n",
        kDocuments)));
    check(c.exec("COMMIT"));
    check(c.exec("ANALYZE"));
    return *opened;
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
