// Latency of the search command on generated user-like corpora (see
// hybrid_corpus.h) of 50,000 chunks (the exhaustive vector scan), 100,000 and
// 200,000 chunks (candidate re-ranking, with the chunk count cached in meta),
// text-only and hybrid with the user's own embedding server, beside the raw
// FTS5 MATCH and the raw vec0 nearest-neighbour query on the same archive.
// BM_SearchVaried runs 100 varied queries with the vector arm on and off
// beside the raw word and trigram queries. BM_SearchVsRawArms gives the search command's
// ratio to the sum of its raw arms, per filter and with identifiers in the
// queries; BM_SearchSteps splits the same searches by arm. Each benchmark
// reports the median and 95th percentile of its queries in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_corpus.h"
#include "hybrid_corpus.h"
#include "search/chunk.h"
#include "search/embedder.h"
#include "search/hybrid_search_internal.h"
#include "search/identifiers.h"
#include "search/index_writer.h"
#include "search/passages.h"
#include "search/query_terms.h"
#include "search/search_command.h"
#include "search/vector_arm.h"
#include "search/vector_store.h"
#include "store/archive_open.h"
#include "store/library_filter.h"
#include "store/savepoint.h"
#include "store/settings_kv.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;
using namespace bm::bench::hybrid;

// Runs one query per iteration and reports its latency percentiles.
template <typename Body>
void timed(benchmark::State& state, const Corpus& c, Body body) {
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& query = c.queries[i++ % c.queries.size()];
    auto start = std::chrono::steady_clock::now();
    body(query);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

// Named steps timed query by query; each reports its median and 95th
// percentile in ms.
struct StepTimes {
  std::map<std::string, std::vector<double>> ms;

  template <typename Body>
  double time(const std::string& name, Body body) {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms[name].push_back(took.count());
    return took.count();
  }
  double p(const std::string& name, double q) const {
    std::vector<double> v = ms.at(name);
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }
  void report(benchmark::State& state) const {
    for (const auto& [name, v] : ms) {
      state.counters[name + "_p50"] = p(name, 0.50);
      state.counters[name + "_p95"] = p(name, 0.95);
    }
  }
};

// The raw FTS5 query of an arm, with the arm's own retry on any term when
// every term finds nothing, so both sides run the same expressions.
template <typename Build>
void raw_fts(benchmark::State& state, const char* sql, Build build) {
  auto& c = corpus(state.range(0));
  timed(state, c, [&](const std::string& query) {
    auto terms = search::split_query_terms(query);
    auto lock = c.db->lock();
    auto st = lock->cached(sql);
    int rows = 0;
    for (auto joiner : {search::kAllTerms, search::kAnyTerm}) {
      st->reset();
      st->bind(1, *build(terms, joiner));
      while (*st->step()) ++rows;
      if (rows) break;
    }
    benchmark::DoNotOptimize(rows);
  });
}

void BM_RawFts(benchmark::State& state) {
  raw_fts(state,
          "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts, 1, 2) LIMIT 100",
          search::build_match_query);
}

void BM_RawTrigram(benchmark::State& state) {
  raw_fts(state, "SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ?1 ORDER BY bm25(chunks_tri) LIMIT 100",
          search::build_trigram_query);
}

void BM_RawKnn(benchmark::State& state) {
  auto& c = corpus(state.range(0));
  timed(state, c, [&](const std::string& query) {
    auto blob = search::vector_to_blob(*c.embedder->embed_query(query), c.embedder->dims());
    auto lock = c.db->lock();
    auto st = lock->cached("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) "
                           "AND k = 100 ORDER BY distance");
    st->bind(1, store::Blob(*blob));
    int rows = 0;
    while (*st->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  });
}

void run_search(benchmark::State& state, bool hybrid, std::optional<int64_t> forced_count) {
  auto& c = corpus(state.range(0));
  if (forced_count) {
    auto lock = c.db->lock();
    check(store::meta_set_i64(*lock, "chunk_count", *forced_count).has_value(), "force count");
  }
  if (hybrid) c.install();
  else search::install_embedder({}, nullptr);
  timed(state, c, [&](const std::string& query) {
    auto rows = search::search_command(*c.db, query, std::nullopt, std::nullopt);
    check(rows.has_value(), "search");
    benchmark::DoNotOptimize(rows->size());
  });
  search::install_embedder({}, nullptr);
  if (forced_count) {
    auto lock = c.db->lock();
    check(store::meta_set_i64(*lock, "chunk_count", c.chunks).has_value(), "restore count");
  }
}

// The re-ranking path alone: the word arm's candidates (up to 2000) ranked by
// their stored vectors, given the same queries at both corpus sizes.
void rerank_arm(benchmark::State& state, std::optional<int64_t> mmap_bytes) {
  auto& c = corpus(state.range(0));
  auto map = [&](int64_t bytes) {
    auto lock = c.db->lock();
    check(lock->exec(fmt::format("PRAGMA mmap_size = {}", bytes)).has_value(), "mmap_size");
  };
  if (mmap_bytes) map(*mmap_bytes);
  search::SearchFilterClause clause = search::search_filter_clause({}, {});
  std::map<std::string, std::pair<std::vector<int64_t>, search::QueryVector>> prepared;
  for (const auto& query : c.queries) {
    auto match = search::build_match_query(search::split_query_terms(query), search::kAnyTerm);
    auto qv = search::query_vector_for(*c.db, *c.embedder, query);
    check(qv && *qv, "query vector");
    auto lock = c.db->lock();
    auto ids = search::run_lexical_arm(*lock, "chunks_fts", ", 1, 2", *match, clause,
                                       search::kWordArmCandidates);
    check(ids.has_value(), "candidates");
    prepared.emplace(query, std::pair(std::move(*ids), std::move(**qv)));
  }
  // One untimed pass first: a running program has met these pages before,
  // and the first touch of a mapped page is the kernel's cost, not the arm's.
  auto rerank = [&](const std::string& query) {
    const auto& [ids, qv] = prepared.at(query);
    auto lock = c.db->lock();
    auto arm = search::run_vector_arm(*lock, *c.embedder, qv, true, ids, clause, clause.unrestricted);
    check(arm.has_value(), "re-rank");
    return arm->chunk_ids.size();
  };
  for (const auto& query : c.queries) rerank(query);
  size_t candidates = 0;
  timed(state, c, [&](const std::string& query) {
    candidates += prepared.at(query).first.size();
    benchmark::DoNotOptimize(rerank(query));
  });
  state.counters["candidates"] = static_cast<double>(candidates) / static_cast<double>(state.iterations());
  if (mmap_bytes) map(2'147'418'112);  // the archive connection's own window
}

void BM_RerankArm(benchmark::State& state) { rerank_arm(state, std::nullopt); }
// The same with the former 256 MiB window: reading pages that lie beyond it
// goes through the file system, which grows with the corpus.
void BM_RerankArmFormerWindow(benchmark::State& state) { rerank_arm(state, 268'435'456); }

// The filters of the benchmarks over the whole search: 0 none, 1 one source
// kind, 2 a tag, 3 a folder (which the search leaves aside), 4 a capture-time
// window over the middle half of the notes.
store::LibraryFilter bench_filter(int64_t which, const Corpus& c) {
  store::LibraryFilter filter;
  switch (which) {
    case 1:
      filter.kinds = {store::SourceKind::Plaud};
      break;
    case 2:
      filter.tags = {"work"};
      break;
    case 3:
      filter.folder_ids = {"f1"};
      break;
    case 4:
      filter.captured_after = kFirstCapture + (c.chunks / kChunksPerNote) * 60'000 / 4;
      filter.captured_before = kFirstCapture + (c.chunks / kChunksPerNote) * 60'000 * 3 / 4;
      break;
    default:
      break;
  }
  return filter;
}

// The search command beside its raw arms, query by query in one loop (the two
// taking turns at running first): the raw FTS5 word query (with the arm's
// retry on any term where the search retries, and the arm's limit),
// the raw trigram query, the raw vector step of the regime in force (the vec0
// nearest-neighbour query on the small corpus, the candidates' stored
// vectors read by id on the large one) and, for queries that hold
// identifiers, their exact look-up in the identifier table. Filters as in
// bench_filter; queries: 0 words, 1 words with identifiers. `ratio` sets the
// search's median beside the sum of the arms' medians, `ratio_of_totals`
// beside the median of the per-query sums; on the large corpus `ratio_knn`
// takes the whole vec0 scan (timed on every eighth query) as the vector arm.
void BM_SearchVsRawArms(benchmark::State& state) {
  auto& c = corpus(state.range(0));
  const bool large = search::reranks_candidates(c.chunks, c.embedder->dims());
  const store::LibraryFilter filter = bench_filter(state.range(1), c);
  const auto& queries = state.range(2) ? c.identifier_queries : c.queries;
  c.install();

  // Which lexical arms the search retries on any term for each query: under a
  // filter it does so when none of the rows with every term passes, which a
  // raw query cannot tell. Decided once, untimed, so that the raw side runs
  // the same expressions as the search.
  const search::SearchFilterClause clause = search::search_filter_clause(filter, {});
  std::map<std::string, std::pair<bool, bool>> retries;  // word arm, fragment arm
  for (const auto& query : queries) {
    auto terms = search::split_query_terms(query);
    auto lock = c.db->lock();
    auto none_pass = [&](const char* table, const char* weights, auto build, int64_t limit) {
      auto match = build(terms, search::kAllTerms);
      if (!match) return false;
      auto kept = search::run_lexical_arm(*lock, table, weights, *match, clause, limit);
      check(kept.has_value(), "lexical arm");
      return kept->empty();
    };
    retries[query] = {none_pass("chunks_fts", ", 1, 2", search::build_match_query,
                                large ? search::kWordArmCandidates : 100),
                      none_pass("chunks_tri", "", search::build_trigram_query, 100)};
  }

  StepTimes steps;
  double raw_total = 0;  // this query's raw arms together
  StepTimes totals;
  auto time = [&](const char* name, auto body) {
    double took = steps.time(name, body);
    if (std::string_view(name) != "search" && std::string_view(name) != "knn") raw_total += took;
    return took;
  };
  size_t i = 0;
  for (auto _ : state) {
    if (i > 0) totals.ms["raw_total"].push_back(raw_total);
    raw_total = 0;
    const std::string& query = queries[i++ % queries.size()];
    auto search_step = [&] {
      double took = time("search", [&] {
        auto rows = search::search_command(*c.db, query, filter, std::nullopt);
        check(rows.has_value(), "search");
        benchmark::DoNotOptimize(rows->size());
      });
      state.SetIterationTime(took / 1000.0);
    };
    // Whichever runs first meets the query's pages colder: the search and
    // its raw arms take turns.
    if (i % 2 == 1) search_step();

    {
      auto terms = search::split_query_terms(query);
      auto blob = search::vector_to_blob(*c.embedder->embed_query(query), c.embedder->dims());
      check(blob.has_value(), "query vector");
      auto lock = c.db->lock();
      std::vector<int64_t> candidates;
      const auto [retry_words, retry_fragments] = retries.at(query);
      auto raw_match = [&](const std::string& sql, auto build, bool retry, std::vector<int64_t>* out) {
        auto st = lock->cached(sql);
        check(st.has_value(), "raw statement");
        std::optional<std::string> ran;
        for (auto joiner : {search::kAllTerms, search::kAnyTerm}) {
          auto match = build(terms, joiner);
          if (!match || match == ran) return;  // one term reads the same either way
          ran = match;
          st->reset();
          st->bind(1, *match);
          if (out) out->clear();
          size_t rows = 0;
          while (*st->step()) {
            ++rows;
            if (out) out->push_back(st->col_i64(0));
          }
          if (rows && !retry) return;
        }
      };
      time("fts", [&] {
        raw_match(fmt::format("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY "
                              "bm25(chunks_fts, 1, 2) LIMIT {}",
                              large ? search::kWordArmCandidates : 100),
                  search::build_match_query, retry_words, &candidates);
      });
      time("trigram", [&] {
        raw_match("SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ?1 ORDER BY bm25(chunks_tri) LIMIT 100",
                  search::build_trigram_query, retry_fragments, nullptr);
      });
      auto knn = [&] {
        auto st = lock->cached("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) "
                               "AND k = 100 ORDER BY distance");
        st->bind(1, store::Blob(*blob));
        while (*st->step()) {
        }
      };
      if (large) {
        time("vector", [&] {
          std::sort(candidates.begin(), candidates.end());
          // In one read transaction, as the arm reads them.
          auto reading = store::Savepoint::begin(*lock, "bench_raw_vectors");
          check(reading.has_value(), "read transaction");
          auto st = lock->cached("SELECT embedding FROM chunk_vec_blob WHERE chunk_id = ?1");
          for (int64_t id : candidates) {
            st->reset();
            st->bind(1, id);
            if (*st->step()) benchmark::DoNotOptimize(st->col_blob(0).size());
          }
        });
        if (i % 8 == 1) time("knn", knn);  // the whole-table scan, for the record
      } else {
        time("vector", knn);
      }
      if (state.range(2)) {
        time("identifier", [&] {
          // Each through the index that holds its kind: dates by day, the
          // rest by kind and norm.
          auto by_norm = lock->cached(
              "SELECT chunk_id FROM chunk_identifiers WHERE kind = ?1 AND norm = ?2 AND kind <> 'date' LIMIT 1000");
          auto by_day = lock->cached(
              "SELECT chunk_id FROM chunk_identifiers WHERE month = ?1 AND day = ?2 AND epoch_day IS ?3 LIMIT 1000");
          for (const auto& id : search::extract_identifiers(query, std::nullopt)) {
            auto& st = id.kind == search::IdentifierKind::Date ? by_day : by_norm;
            st->reset();
            if (id.kind == search::IdentifierKind::Date) {
              st->bind(1, int64_t{id.month}).bind(2, int64_t{id.day});
              if (id.epoch_day)
                st->bind(3, *id.epoch_day);
              else
                st->bind(3, nullptr);
            } else {
              st->bind(1, search::to_text(id.kind)).bind(2, id.norm);
            }
            while (*st->step()) {
            }
          }
        });
      }
    }
    if (i % 2 == 0) search_step();
  }
  search::install_embedder({}, nullptr);
  steps.report(state);
  double raw_sum = 0;
  for (const auto& [name, v] : steps.ms)
    if (name != "search" && name != "knn") raw_sum += steps.p(name, 0.50);
  state.counters["raw_sum_p50"] = raw_sum;
  state.counters["ratio"] = steps.p("search", 0.50) / raw_sum;
  if (large) {
    // Against the raw arms as first defined: the whole vec0 scan in place of
    // the candidates' vectors, which the search never reads at this size.
    state.counters["ratio_knn"] =
        steps.p("search", 0.50) / (raw_sum - steps.p("vector", 0.50) + steps.p("knn", 0.50));
  }
  // The same against the median of each query's raw arms added up: the arms'
  // costs are skewed and fall on different queries, so the sum of their
  // medians understates what a median query's arms take.
  totals.ms["raw_total"].push_back(raw_total);
  state.counters["raw_total_p50"] = totals.p("raw_total", 0.50);
  state.counters["ratio_of_totals"] = steps.p("search", 0.50) / totals.p("raw_total", 0.50);
}

// Where a search's time goes, step by step as the search runs them with the
// filter's clause: each arm, the readiness check, the vec0 scan alone, the
// filter of 100 ids, hydrating 30 passages, the whole fused search and the
// search command (which adds passages and snippets).
void BM_SearchSteps(benchmark::State& state) {
  auto& c = corpus(state.range(0));
  const store::LibraryFilter filter = bench_filter(state.range(1), c);
  const auto& queries = state.range(2) == 2 ? c.varied_queries : state.range(2) ? c.identifier_queries : c.queries;
  const search::SearchFilterClause clause = search::search_filter_clause(filter, {});
  c.install();
  StepTimes steps;
  auto time = [&](const char* name, auto body) { steps.time(name, body); };
  size_t i = 0;
  for (auto _ : state) {
    const std::string& query = queries[i++ % queries.size()];
    auto terms = search::split_query_terms(query);
    std::optional<search::QueryVector> qv;
    time("embed", [&] {
      auto v = search::query_vector_for(*c.db, *c.embedder, query);
      check(v && *v, "query vector");
      qv = std::move(*v);
    });
    {
      auto lock = c.db->lock();
      bool large = false;
      time("count", [&] {
        auto n = search::eligible_chunk_count(*lock);
        check(n.has_value(), "count");
        large = search::reranks_candidates(*n, c.embedder->dims());
      });
      std::vector<int64_t> words;
      auto lexical = [&](const char* table, const char* weights, auto build, int64_t limit) {
        std::vector<int64_t> ids;
        for (auto joiner : {search::kAllTerms, search::kAnyTerm}) {
          auto match = build(terms, joiner);
          if (!match) break;
          auto got = search::run_lexical_arm(*lock, table, weights, *match, clause, limit);
          check(got.has_value(), "lexical arm");
          ids = std::move(*got);
          if (!ids.empty()) break;
        }
        return ids;
      };
      time("word", [&] {
        words = lexical("chunks_fts", ", 1, 2", search::build_match_query,
                        large ? search::kWordArmCandidates : 100);
      });
      time("fragment", [&] { lexical("chunks_tri", "", search::build_trigram_query, 100); });
      time("vector", [&] {
        check(search::run_vector_arm(*lock, *c.embedder, *qv, large, words, clause, clause.unrestricted)
                  .has_value(),
              "vector arm");
      });
      time("ready", [&] { check(search::vector_index_ready(*lock, *c.embedder).has_value(), "ready"); });
      time("knn_only", [&] {
        auto st = lock->cached("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) "
                               "AND k = 100 ORDER BY distance");
        st->bind(1, store::Blob(qv->blob));
        while (*st->step()) {
        }
      });
      time("filter", [&] {
        std::vector<int64_t> first(words.begin(), words.begin() + std::min<size_t>(100, words.size()));
        check(search::keep_filtered_ids(*lock, first, clause).has_value(), "filter");
      });
      time("passages", [&] {
        std::vector<int64_t> first(words.begin(), words.begin() + std::min<size_t>(30, words.size()));
        check(search::query_passages(*lock, first).has_value(), "passages");
      });
      time("identifier", [&] {
        auto ids = search::extract_identifiers(query, std::nullopt);
        if (ids.size() > search::kMaxQueryIdentifiers) ids.resize(search::kMaxQueryIdentifiers);
        check(search::run_identifier_arm(*lock, ids, clause).has_value(), "identifier arm");
      });
    }
    time("hybrid", [&] {
      auto out = search::hybrid_search(*c.db, query, filter, {}, c.embedder, 0.0, false);
      check(out.has_value(), "hybrid search");
    });
    time("command", [&] {
      auto rows = search::search_command(*c.db, query, filter, std::nullopt);
      check(rows.has_value(), "search");
    });
  }
  search::install_embedder({}, nullptr);
  steps.report(state);
  std::error_code ec;
  state.counters["db_mb"] = static_cast<double>(fs::file_size(c.dir.path() / "data" / "archive.sqlite", ec)) / 1e6;
}

// The search command over the 100 varied queries with the vector arm on (the
// installed own server) and off, beside the raw FTS5 word and trigram queries
// on the same file: the four take turns query by query, so each figure has
// its floors from the same moments. Each reports its median and 95th
// percentile in ms.
void BM_SearchVaried(benchmark::State& state) {
  auto& c = corpus(state.range(0));
  StepTimes steps;
  size_t i = 0;
  auto search = [&](const std::string& query) {
    auto rows = search::search_command(*c.db, query, std::nullopt, std::nullopt);
    check(rows.has_value(), "search");
    benchmark::DoNotOptimize(rows->size());
  };
  auto raw = [&](const char* sql, auto build, const std::string& query) {
    auto terms = search::split_query_terms(query);
    auto lock = c.db->lock();
    auto st = lock->cached(sql);
    int rows = 0;
    for (auto joiner : {search::kAllTerms, search::kAnyTerm}) {
      auto match = build(terms, joiner);
      if (!match) break;
      st->reset();
      st->bind(1, *match);
      while (*st->step()) ++rows;
      if (rows) break;
    }
    benchmark::DoNotOptimize(rows);
  };
  for (auto _ : state) {
    const std::string& query = c.varied_queries[i++ % c.varied_queries.size()];
    c.install();
    double took = steps.time("vector_on", [&] { search(query); });
    state.SetIterationTime(took / 1000.0);
    search::install_embedder({}, nullptr);
    steps.time("vector_off", [&] { search(query); });
    steps.time("raw_words", [&] {
      raw("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts, 1, 2) LIMIT 100",
          search::build_match_query, query);
    });
    steps.time("raw_trigram", [&] {
      raw("SELECT rowid FROM chunks_tri WHERE chunks_tri MATCH ?1 ORDER BY bm25(chunks_tri) LIMIT 100",
          search::build_trigram_query, query);
    });
  }
  search::install_embedder({}, nullptr);
  steps.report(state);
  auto lock = c.db->lock();
  auto eligible = [&] {
    c.install();
    auto n = search::eligible_chunk_count(*lock);
    search::install_embedder({}, nullptr);
    return n;
  }();
  check(eligible.has_value(), "eligible count");
  state.counters["eligible"] = static_cast<double>(*eligible);
}

void BM_SearchText(benchmark::State& state) { run_search(state, false, std::nullopt); }
void BM_SearchHybrid(benchmark::State& state) { run_search(state, true, std::nullopt); }
// The re-ranking regime forced on the small corpus, to set beside the large one.
void BM_SearchHybridRerank(benchmark::State& state) { run_search(state, true, 200'000); }

}  // namespace

// Both corpus sizes; every filter with word queries, identifier queries unfiltered.
void filters_and_queries(benchmark::internal::Benchmark* b) {
  for (int64_t n : {50'000, 100'000})
    for (int64_t filter = 0; filter <= 4; ++filter)
      for (int64_t identifiers = 0; identifiers <= 1; ++identifiers)
        if (filter == 0 || identifiers == 0) b->Args({n, filter, identifiers});
}
// The same with the 100 varied queries (2), unfiltered.
void steps_and_varied(benchmark::internal::Benchmark* b) {
  filters_and_queries(b);
  for (int64_t n : {50'000, 100'000}) b->Args({n, 0, 2});
}
BENCHMARK(BM_SearchVaried)->Arg(50'000)->Arg(100'000)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchVsRawArms)->Apply(filters_and_queries)->Iterations(128)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchSteps)->Apply(steps_and_varied)->Iterations(64)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RawFts)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTrigram)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawKnn)->Arg(50'000)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchText)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHybrid)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArm)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArmFormerWindow)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHybridRerank)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFts)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTrigram)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawKnn)->Arg(200'000)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchText)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArm)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArmFormerWindow)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHybrid)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
