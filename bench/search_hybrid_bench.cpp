// Latency of the search command on generated corpora of 50,000 chunks (the
// exhaustive vector scan) and 200,000 chunks (candidate re-ranking, with the
// chunk count cached in meta), text-only and hybrid, beside the raw FTS5
// MATCH and the raw vec0 nearest-neighbour query on the same archive. Each
// benchmark reports the median and 95th percentile of its queries in ms.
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
#include <vector>

#include <fmt/format.h>

#include "../tests/search/hashed_embedder.h"
#include "search/embedder.h"
#include "search/hybrid_search_internal.h"
#include "search/passages.h"
#include "search/query_terms.h"
#include "search/search_command.h"
#include "search/vector_arm.h"
#include "search/vector_store.h"
#include "store/archive_open.h"
#include "store/settings_kv.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;

constexpr int kWordsPerChunk = 48;
constexpr int kChunksPerNote = 20;
constexpr int kVocabulary = 6000;
constexpr int kQueries = 64;

constexpr std::string_view kConsonants = "bdfghjklmnprstvwz";
constexpr std::string_view kVowels = "aeiou";
constexpr int kSyllableCount = 85;  // every consonant with every vowel

std::string syllable(int k) {
  return {kConsonants[static_cast<size_t>(k / 5)], kVowels[static_cast<size_t>(k % 5)]};
}

// Distinct pseudo-words of two to four syllables: the index written in
// syllables, padded. Enough syllables that letter triples are about as varied
// as in spoken language, which the fragment index depends on.
std::string word(int i) {
  std::string w;
  int n = i;
  int count = 0;
  do {
    w += syllable(n % kSyllableCount);
    n /= kSyllableCount;
    ++count;
  } while (n > 0);
  for (int k = count; k < 2 + i % 3; ++k) w += syllable((i * 31 + k * 17) % kSyllableCount);
  return w;
}

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "corpus setup failed: {}\n", what);
    std::abort();
  }
}

struct Corpus {
  fs::path dir;
  store::ArchiveDbPtr db;
  std::vector<std::string> queries;  // two or three mid-frequency words
  std::shared_ptr<search::testing::HashedEmbedder> embedder =
      std::make_shared<search::testing::HashedEmbedder>();
  int64_t chunks = 0;

  bool keep = false;  // a corpus kept between runs (BM_BENCH_CORPUS)

  explicit Corpus(int64_t n) : chunks(n) {
    if (const char* kept = std::getenv("BM_BENCH_CORPUS"); kept && *kept) {
      keep = true;
      dir = fs::path(kept) / std::to_string(n);
      fs::create_directories(dir);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
      dir = ::mkdtemp(tmpl.data());
    }
    auto opened = store::open_archive_in(dir / "data");
    check(opened.has_value(), "open");
    db = *opened;
    bool built = false;
    {
      auto lock = db->lock();
      auto count = store::meta_get_i64(*lock, "chunk_count");
      built = count && *count && **count == n;
    }
    if (!built) build(n);

    std::mt19937_64 rng(43);
    std::uniform_int_distribution<int> mid(40, 400);
    for (int q = 0; q < kQueries; ++q) {
      std::string query = word(mid(rng)) + " " + word(mid(rng));
      if (q % 3 == 0) query += " " + word(mid(rng));
      queries.push_back(query);
    }
  }

  void build(int64_t n) {
    std::mt19937_64 rng(42);
    // Zipf-like word frequencies, as in speech.
    std::vector<double> weights(kVocabulary);
    for (int i = 0; i < kVocabulary; ++i) weights[i] = 1.0 / (i + 1);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());

    auto lock = db->lock();
    auto tx = lock->begin();
    check(tx.has_value(), "begin");
    check(lock->exec("INSERT INTO sources (id, kind, created_at) VALUES ('src', 'recorder', 0)").has_value(),
          "source");
    auto doc = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, "
        "updated_at) VALUES (?1, 'src', ?2, 'audio', 'ready', ?3, ?3, ?3)");
    auto chunk = lock->prepare(
        "INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, t_start_ms, t_end_ms, text, header) "
        "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7)");
    check(doc && chunk, "prepare");
    for (int64_t id = 1; id <= n; ++id) {
      int64_t note = (id - 1) / kChunksPerNote;
      int64_t ord = (id - 1) % kChunksPerNote;
      std::string doc_id = fmt::format("doc-{}", note);
      if (ord == 0) {
        doc->bind_all(doc_id, fmt::format("Meeting {}", note), 1'700'000'000'000 + note * 60'000);
        check(doc->run().has_value(), "document");
        doc->reset();
      }
      std::string text;
      for (int w = 0; w < kWordsPerChunk; ++w) {
        if (w) text += ' ';
        text += word(pick(rng));
      }
      chunk->bind_all(id, doc_id, ord, ord * 30'000, ord * 30'000 + 29'000, text,
                      fmt::format("Meeting {} \u00B7 Recorder", note));
      check(chunk->run().has_value(), "chunk");
      chunk->reset();
      check(search::store_chunk_vector(*lock, id, embedder->embed(text), 384).has_value(), "vector");
    }
    check(store::meta_set(*lock, "embed_model", embedder->model_id()).has_value(), "meta");
    check(store::meta_set(*lock, "embed_model_fingerprint", embedder->fingerprint()).has_value(), "meta");
    // The index writer leaves the count in meta on every archive.
    check(store::meta_set_i64(*lock, "chunk_count", n).has_value(), "count");
    check(tx->commit().has_value(), "commit");
    check(lock->exec("PRAGMA optimize").has_value(), "optimize");
    // Searches read the main file, as they do once the log has been copied back.
    check(lock->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  }
  ~Corpus() {
    db.reset();
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
};

Corpus& corpus(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Corpus>> built;
  auto& slot = built[n];
  if (!slot) slot = std::make_unique<Corpus>(n);
  return *slot;
}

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
    auto blob = search::vector_to_blob(*c.embedder->embed_query(query), 384);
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
  search::install_embedder(search::ActiveLocal{"hashed-words"},
                           hybrid ? search::EmbedderHandle(c.embedder) : nullptr);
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
  size_t candidates = 0;
  timed(state, c, [&](const std::string& query) {
    const auto& [ids, qv] = prepared.at(query);
    candidates += ids.size();
    auto lock = c.db->lock();
    auto arm = search::run_vector_arm(*lock, *c.embedder, qv, true, ids, clause, clause.unrestricted);
    check(arm.has_value(), "re-rank");
    benchmark::DoNotOptimize(arm->chunk_ids.size());
  });
  state.counters["candidates"] = static_cast<double>(candidates) / static_cast<double>(state.iterations());
  if (mmap_bytes) map(268'435'456);  // the archive connection's own window
}

void BM_RerankArm(benchmark::State& state) { rerank_arm(state, std::nullopt); }
// The same with the whole file memory-mapped: separates the arm's own work,
// which does not grow with the corpus, from reading pages that lie beyond
// the connection's 256 MiB window through the file system.
void BM_RerankArmMapped(benchmark::State& state) { rerank_arm(state, 2'147'418'112); }

// Where a hybrid search's time goes: each step's median over the queries.
void BM_Steps(benchmark::State& state) {
  auto& c = corpus(state.range(0));
  search::SearchFilterClause clause = search::search_filter_clause({}, {});
  std::map<std::string, std::vector<double>> steps;
  size_t i = 0;
  auto time = [&](const char* name, auto body) {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    steps[name].push_back(took.count());
  };
  for (auto _ : state) {
    const std::string& query = c.queries[i++ % c.queries.size()];
    auto terms = search::split_query_terms(query);
    std::vector<int64_t> words;
    std::optional<search::QueryVector> qv;
    time("embed_ms", [&] {
      auto v = search::query_vector_for(*c.db, *c.embedder, query);
      check(v && *v, "query vector");
      qv = std::move(*v);
    });
    auto lock = c.db->lock();
    time("count_ms", [&] { check(search::eligible_chunk_count(*lock).has_value(), "count"); });
    time("word_ms", [&] {
      auto ids = search::run_lexical_arm(*lock, "chunks_fts", ", 1, 2",
                                         *search::build_match_query(terms, search::kAllTerms), clause, 100);
      if (ids && ids->empty())
        ids = search::run_lexical_arm(*lock, "chunks_fts", ", 1, 2",
                                      *search::build_match_query(terms, search::kAnyTerm), clause, 100);
      check(ids.has_value(), "word arm");
      words = *ids;
    });
    time("fragment_ms", [&] {
      auto ids = search::run_lexical_arm(*lock, "chunks_tri", "",
                                         *search::build_trigram_query(terms, search::kAllTerms), clause, 100);
      if (ids && ids->empty())
        ids = search::run_lexical_arm(*lock, "chunks_tri", "",
                                      *search::build_trigram_query(terms, search::kAnyTerm), clause, 100);
      check(ids.has_value(), "fragment arm");
    });
    time("knn_only_ms", [&] {
      auto st = lock->cached("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) "
                             "AND k = 100 ORDER BY distance");
      st->bind(1, store::Blob(qv->blob));
      while (*st->step()) {
      }
    });
    time("vector_ms", [&] {
      check(search::run_vector_arm(*lock, *c.embedder, *qv, false, words, clause, clause.unrestricted)
                .has_value(),
            "vector arm");
    });
    time("ready_ms", [&] { check(search::vector_index_ready(*lock, *c.embedder).has_value(), "ready"); });
    time("filter_ms", [&] {
      std::vector<int64_t> first(words.begin(), words.begin() + std::min<size_t>(100, words.size()));
      check(search::keep_filtered_ids(*lock, first, clause).has_value(), "filter");
    });
    time("passages_ms", [&] {
      std::vector<int64_t> first(words.begin(), words.begin() + std::min<size_t>(30, words.size()));
      check(search::query_passages(*lock, first).has_value(), "passages");
    });
  }
  std::error_code ec;
  state.counters["db_mb"] = static_cast<double>(fs::file_size(c.dir / "data" / "archive.sqlite", ec)) / 1e6;
  for (auto& [name, ms] : steps) {
    std::sort(ms.begin(), ms.end());
    state.counters[name] = ms[ms.size() / 2];
    state.counters[name.substr(0, name.size() - 3) + "_p95"] = ms[ms.size() * 95 / 100];
  }
}

void BM_SearchText(benchmark::State& state) { run_search(state, false, std::nullopt); }
void BM_SearchHybrid(benchmark::State& state) { run_search(state, true, std::nullopt); }
// The re-ranking regime forced on the small corpus, to set beside the large one.
void BM_SearchHybridRerank(benchmark::State& state) { run_search(state, true, 200'000); }

}  // namespace

BENCHMARK(BM_Steps)->Arg(50'000)->Iterations(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFts)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTrigram)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawKnn)->Arg(50'000)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchText)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHybrid)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArm)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArmMapped)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHybridRerank)->Arg(50'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Steps)->Arg(200'000)->Iterations(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFts)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTrigram)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawKnn)->Arg(200'000)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchText)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArm)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RerankArmMapped)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHybrid)->Arg(200'000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
