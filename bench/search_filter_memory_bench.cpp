// Memory of the search under varied filters: 1,500 searches whose tag lists
// run from 1 to 1,500 tags (each list size makes a different SQL text), beside
// 1,500 searches with one list size. Reports the process's peak RSS after each
// run and how many statements the connection keeps cached.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "search/chunk.h"
#include "search/hybrid_search.h"
#include "search/index_writer.h"
#include "store/library_filter.h"
#include "temp_archive.h"

namespace {

using namespace bm;

constexpr int kSearches = 1500;

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

struct Archive : bench::TempArchive {
  Archive() {
    auto lock = db->lock();
    for (int n = 0; n < 200; ++n) {
      std::string id = fmt::format("doc-{}", n);
      auto doc = lock->prepare(
          "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, "
          "updated_at) VALUES (?1, 'src', 'Note', 'text', 'ready', ?2, ?2, ?2)");
      check(doc.has_value(), "prepare");
      doc->bind_all(id, int64_t{1'700'000'000'000} + n);
      check(doc->run().has_value(), "document");
      check(lock->exec(fmt::format("INSERT INTO tags (name, created_at) VALUES ('tag-{0}', 0); "
                                   "INSERT INTO document_tags (doc_id, tag) VALUES ('{1}', 'tag-{0}')",
                                   n, id))
                .has_value(),
            "tag");
      search::Chunk c;
      c.doc_id = id;
      c.text = fmt::format("budget review {} at 10.0.0.{} on 12 March", n, n % 250);
      check(search::index_document(*lock, id, {c}).has_value(), "index");
    }
  }
};

void run_searches(benchmark::State& state, bool vary) {
  Archive archive;
  double start_mb = peak_rss_mb();
  std::vector<std::string> tags;
  for (int i = 0; i < kSearches; ++i) tags.push_back(fmt::format("tag-{}", i));
  for (auto _ : state) {
    for (int i = 1; i <= kSearches; ++i) {
      store::LibraryFilter filter;
      size_t size = vary ? static_cast<size_t>(i) : 50;
      filter.tags.assign(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(size));
      auto out = search::hybrid_search(*archive.db, "budget 10.0.0.7", filter, {}, nullptr, 0.0, false);
      check(out.has_value(), "search");
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["start_peak_rss_mb"] = start_mb;
  state.counters["end_peak_rss_mb"] = peak_rss_mb();
  state.counters["cached_statements"] =
      static_cast<double>(archive.db->lock()->statement_cache_size());
}

// Run each in its own process to read its own peak:
//   search_filter_memory_bench --benchmark_filter=Varied
void BM_SearchesWithVariedFilters(benchmark::State& state) { run_searches(state, true); }
void BM_SearchesWithOneFilterSize(benchmark::State& state) { run_searches(state, false); }

BENCHMARK(BM_SearchesWithVariedFilters)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchesWithOneFilterSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
