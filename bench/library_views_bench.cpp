// The library view's whole-archive commands on 100,000 notes and 5,057,126
// lines: library_counts under each filter field, date_suggestions over
// 27,273 dated notebooks, document_ids and seen_by_vendor. Each call is the
// command as the front end runs it (lock, queries, JSON answer). The counts
// are also measured the long way, one query per figure.
#include <benchmark/benchmark.h>

#include "bench_corpus.h"
#include "library/date_suggestions.h"
#include "library/library_views.h"
#include "store/archive_open.h"
#include "store/launch_upkeep.h"
#include "store/sql_params.h"

namespace {

using namespace bm::store;
using bm::Json;

// Times library queries against one large archive that all the benchmarks here share. The BM_
// functions only pick arguments; the run_ helpers fetch the archive, repeat one command, leave the
// loop on an error and publish the size of the last answer as a counter. counts_one_query_each is
// the slower reference, run under the same filters as three of the library_counts benchmarks.
constexpr int kDocuments = 100'000;
// Of 100,000 notes, 14,286 have no lines, and the other 85,714 with 59 each give 5,057,126.
constexpr int kLinesPerDocument = 59;  // 5,057,126 lines: every seventh note has none
// Capture and arrival times are in milliseconds. The capture filter starting 20,000 minutes in
// thus begins at 1601200000000, and the arrival window of 1,440 minutes spans one day.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kFirstCapture = 1600000000000;

ArchiveDb& archive() {
  // Declared before db because opening needs its path, and because statics are destroyed in
  // reverse order, so the database handle goes before the directory object.
  static bm::bench::CorpusDir dir("library_views");
  static ArchiveDbPtr db = [] {
    auto opened = bm::bench::check(open_archive_in(dir.path()));
    auto lock = opened->lock();
    // Fills the archive only when it has no notes. One that already holds some is used as it is,
    // so a changed constant above takes effect only with an empty directory.
    if (bm::bench::check(lock->query_i64("SELECT count(*) FROM documents")).value_or(0) == 0) {
      bm::bench::build_library_corpus(*lock, {.documents = kDocuments,
                                              .lines_per_document = kLinesPerDocument,
                                              .notebooks = true,
                                              .ledgers = true});
      // A few speaker names and summaries for their filters.
      bm::bench::check(lock->exec(
          "INSERT INTO speaker_names (doc_id, label, name) SELECT id, 'S1', 'Ada' FROM documents "
          "WHERE CAST(substr(id, 5) AS INTEGER) % 97 = 0"));
      // The number is read from the id's fifth character on, past a four-character prefix.
      // Multiples of 89 get a summary and multiples of 97 a speaker, so a note has both only at
      // multiples of 8,633.
      bm::bench::check(lock->exec(
          "INSERT INTO summaries (doc_id, template, text, model, created_at) SELECT id, 'brief', "
          "'x', 'm', 1 FROM documents WHERE CAST(substr(id, 5) AS INTEGER) % 89 = 0"));
    }
    return opened;
  }();
  return *db;
}

// Marks the run as failed but cannot end it: the caller must still break out of its loop before it
// reads the answer.
void report(benchmark::State& state, const bm::Result<Json>& answer) {
  if (!answer) state.SkipWithError(answer.error().message().c_str());
}

void run_counts(benchmark::State& state, const LibraryFilter& filter) {
  // Fetched before the loop, so that opening and filling the archive on the first call stays out
  // of the measured time.
  ArchiveDb& db = archive();
  int64_t total = 0;
  for (auto _ : state) {
    auto counts = bm::library::library_counts(db, filter);
    report(state, counts);
    if (!counts) break;
    total = (*counts)["total"].get<int64_t>();
  }
  state.counters["total"] = static_cast<double>(total);
}

// Variadic because braces do not shield commas from the preprocessor: a filter with two fields
// arrives as two arguments, and __VA_ARGS__ joins them again.
#define COUNTS(name, ...) \
  void BM_Counts_##name(benchmark::State& s) { run_counts(s, LibraryFilter __VA_ARGS__); }

COUNTS(NoFilter, {})
COUNTS(SourceIds, {.source_ids = {"local-folder:a"}})
COUNTS(Kinds, {.kinds = {SourceKind::Plaud, SourceKind::HiDock}})
COUNTS(Modalities, {.modalities = {Modality::Ink}})
COUNTS(FolderIds, {.folder_ids = {"system-clips"}})
COUNTS(CaptureRange, {.captured_after = kFirstCapture + 20'000 * kMinute,
                      .captured_before = kFirstCapture + 30'000 * kMinute})
COUNTS(Starred, {.starred_only = true})
COUNTS(HasSummary, {.has_summary = true})
COUNTS(ArrivalRange, {.arrived_after = kFirstCapture + 50'000 * kMinute,
                      .arrived_before = kFirstCapture + 51'440 * kMinute})
COUNTS(Trashed, {.trash = TrashScope::Trashed})
COUNTS(Statuses, {.statuses = {DocumentStatus::Processing}})
COUNTS(NoTranscript, {.no_transcript = true})
COUNTS(Tags, {.tags = {"work"}})
COUNTS(Speakers, {.speakers = {"Ada"}})

// The same counts with one query for each figure (total, each of the ten
// kinds, the grouped devices, starred, trashed), as the reference the one
// grouped pass of library_counts is measured against.
bm::Result<int64_t> counts_one_query_each(Connection& c, const LibraryFilter& f) {
  BM_TRY(int64_t total, count_documents_where(c, f));
  for (SourceKind k : {SourceKind::Plaud, SourceKind::HiDock, SourceKind::HiDockUsb,
                       SourceKind::ReMarkable, SourceKind::ReMarkableUsb, SourceKind::Inq,
                       SourceKind::LocalFolder, SourceKind::Recorder, SourceKind::Authored,
                       SourceKind::Sample}) {
    // Replaces the filter's own kinds and keeps its other fields, so each figure is the count for
    // one kind under the rest of the filter.
    LibraryFilter one = f;
    one.kinds = {k};
    BM_TRY(int64_t n, count_documents_where(c, one));
    // Keeps the compiler from discarding a figure that nothing else reads.
    benchmark::DoNotOptimize(n);
  }
  FilterSql where = document_filter_sql(f);
  BM_TRY(auto st, c.prepare(fmt::format(
                      "SELECT {} AS device, count(*) AS n FROM documents d JOIN sources s ON "
                      "s.id = d.source_id WHERE {} GROUP BY device ORDER BY device ASC",
                      kDeviceGroupSql, where.condition)));
  // The condition's text goes into the statement, while its values are bound here, before the
  // first step.
  bind_params(st, where.params);
  // Steps through every device group so that the whole query runs; the rows themselves are not
  // read.
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) break;
  }
  LibraryFilter starred = f;
  starred.starred_only = true;
  BM_TRY(int64_t s, count_documents_where(c, starred));
  benchmark::DoNotOptimize(s);
  // Starts from an empty filter, unlike the starred count, so the figure covers the whole Trash
  // whatever f selects.
  LibraryFilter trash;
  trash.trash = TrashScope::Trashed;
  BM_TRY(int64_t t, count_documents_where(c, trash));
  benchmark::DoNotOptimize(t);
  return total;
}

void run_counts_one_query_each(benchmark::State& state, const LibraryFilter& filter) {
  ArchiveDb& db = archive();
  int64_t total = 0;
  for (auto _ : state) {
    // Locks inside the timed loop, since library_counts is given the unlocked archive and its time
    // includes the lock as well. No JSON is built here.
    auto lock = db.lock();
    auto got = counts_one_query_each(*lock, filter);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    total = *got;
  }
  state.counters["total"] = static_cast<double>(total);
}
void BM_CountsOneQueryEach_NoFilter(benchmark::State& s) { run_counts_one_query_each(s, {}); }
void BM_CountsOneQueryEach_Tags(benchmark::State& s) {
  run_counts_one_query_each(s, {.tags = {"work"}});
}
void BM_CountsOneQueryEach_NoTranscript(benchmark::State& s) {
  run_counts_one_query_each(s, {.no_transcript = true});
}

void run_dates(benchmark::State& state, const char* query) {
  ArchiveDb& db = archive();
  size_t n = 0;
  for (auto _ : state) {
    auto got = bm::library::date_suggestions(db, query, std::nullopt);
    report(state, got);
    if (!got) break;
    // The answer is a JSON value, so this is the number of entries in it; the last pass sets the
    // counter.
    n = got->size();
  }
  state.counters["suggestions"] = static_cast<double>(n);
}
void BM_DateSuggestions_ExactDay(benchmark::State& s) { run_dates(s, "notes from 2022-01-15"); }
void BM_DateSuggestions_Yearless(benchmark::State& s) { run_dates(s, "notes from January 15"); }
void BM_DateSuggestions_NoDate(benchmark::State& s) { run_dates(s, "notes about the ferry"); }

void run_ids(benchmark::State& state, const LibraryFilter& filter, LibrarySort sort, bool grouped) {
  ArchiveDb& db = archive();
  size_t n = 0;
  for (auto _ : state) {
    auto ids = bm::library::document_ids(db, filter, sort, grouped);
    report(state, ids);
    if (!ids) break;
    n = ids->size();
  }
  state.counters["ids"] = static_cast<double>(n);
}
void BM_DocumentIds_NoFilter(benchmark::State& s) { run_ids(s, {}, LibrarySort::CapturedDesc, false); }
void BM_DocumentIds_Tag(benchmark::State& s) {
  run_ids(s, {.tags = {"work"}}, LibrarySort::CapturedDesc, false);
}
void BM_DocumentIds_GroupedByTitle(benchmark::State& s) {
  run_ids(s, {}, LibrarySort::TitleAsc, true);
}

void run_seen(benchmark::State& state, const char* vendor) {
  ArchiveDb& db = archive();
  size_t n = 0;
  for (auto _ : state) {
    auto rows = bm::library::seen_by_vendor(db, vendor);
    report(state, rows);
    if (!rows) break;
    n = rows->size();
  }
  state.counters["rows"] = static_cast<double>(n);
}
void BM_SeenByVendor_OpenAI(benchmark::State& s) { run_seen(s, "openai"); }
// In an SQL LIKE pattern an underscore matches any one character, so there this name, unescaped,
// would also match my-server.
void BM_SeenByVendor_Underscore(benchmark::State& s) { run_seen(s, "my_server"); }
void BM_SeenByVendor_Unseen(benchmark::State& s) { run_seen(s, "anthropic"); }

// Runs each benchmark five times and prints only the aggregates, such as mean, median and standard
// deviation. The static archive is kept between repetitions.
#define VIEW_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
VIEW_BENCH(BM_Counts_NoFilter);
VIEW_BENCH(BM_Counts_SourceIds);
VIEW_BENCH(BM_Counts_Kinds);
VIEW_BENCH(BM_Counts_Modalities);
VIEW_BENCH(BM_Counts_FolderIds);
VIEW_BENCH(BM_Counts_CaptureRange);
VIEW_BENCH(BM_Counts_Starred);
VIEW_BENCH(BM_Counts_HasSummary);
VIEW_BENCH(BM_Counts_ArrivalRange);
VIEW_BENCH(BM_Counts_Trashed);
VIEW_BENCH(BM_Counts_Statuses);
VIEW_BENCH(BM_Counts_NoTranscript);
VIEW_BENCH(BM_Counts_Tags);
VIEW_BENCH(BM_Counts_Speakers);
// This and the next two compare with BM_Counts_NoFilter, BM_Counts_Tags and
// BM_Counts_NoTranscript, which use the same filters.
VIEW_BENCH(BM_CountsOneQueryEach_NoFilter);
VIEW_BENCH(BM_CountsOneQueryEach_Tags);
VIEW_BENCH(BM_CountsOneQueryEach_NoTranscript);
VIEW_BENCH(BM_DateSuggestions_ExactDay);
VIEW_BENCH(BM_DateSuggestions_Yearless);
VIEW_BENCH(BM_DateSuggestions_NoDate);
VIEW_BENCH(BM_DocumentIds_NoFilter);
VIEW_BENCH(BM_DocumentIds_Tag);
VIEW_BENCH(BM_DocumentIds_GroupedByTitle);
VIEW_BENCH(BM_SeenByVendor_OpenAI);
VIEW_BENCH(BM_SeenByVendor_Underscore);
VIEW_BENCH(BM_SeenByVendor_Unseen);

}  // namespace

BENCHMARK_MAIN();
