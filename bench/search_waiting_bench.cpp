// A search's cost while many chunks wait for their rows in the kept phrase
// lists: an archive of 30,000 chunks of Zipf-distributed words with every
// list kept, then 10,000 or 30,000 chunks more written (waiting), and the
// word arm's ranking of common words and typed prefixes timed three ways:
// the first search after the write (it reads the waiting chunks' rows), the
// same search again (it scores the rows it kept), and the same search after
// an upkeep step that listed some of the waiting chunks (carried over it).
// "read" is the rows the search read from the table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_corpus.h"
#include "search/chunk.h"
#include "search/fts_rank.h"
#include "search/index_writer.h"
#include "search/phrase_impacts.h"
#include "store/archive_open.h"

namespace {

using namespace bm;
using Clock = std::chrono::steady_clock;

constexpr int kSettledChunks = 30'000;
constexpr int kVocabulary = 20'000;

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

// Words by rank, the commonest first ("the", "of", ... then made-up ones),
// drawn with a Zipf law of exponent 1.07 over the vocabulary; lengths
// log-normal between 20 and 400 words.
class Words {
 public:
  Words() : rng_(7) {
    const char* common[] = {"the", "of", "and", "to", "in", "that", "is", "for", "it", "with", "on", "this",
                            "notes", "meeting", "team", "plan", "not", "now", "then", "there"};
    for (const char* w : common) words_.emplace_back(w);
    for (int i = static_cast<int>(words_.size()); i < kVocabulary; ++i) words_.push_back(fmt::format("t{}w{}", i % 97, i));
    double total = 0;
    for (int i = 0; i < kVocabulary; ++i) total += 1.0 / std::pow(i + 1, 1.07);
    double at = 0;
    for (int i = 0; i < kVocabulary; ++i) {
      at += 1.0 / std::pow(i + 1, 1.07) / total;
      cumulative_.push_back(at);
    }
  }
  std::string text() {
    std::lognormal_distribution<double> length(4.2, 0.8);
    const int n = std::clamp(static_cast<int>(length(rng_)), 20, 400);
    std::uniform_real_distribution<double> u(0, 1);
    std::string out;
    for (int i = 0; i < n; ++i) {
      auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng_));
      const auto rank = std::min<size_t>(static_cast<size_t>(it - cumulative_.begin()), words_.size() - 1);
      if (!out.empty()) out += ' ';
      out += words_[rank];
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

void add_note(store::Connection& conn, const std::string& id, int chunks, Words& words) {
  auto st = conn.prepare(
      "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at) "
      "VALUES (?1, 'src', ?1, 'text', 'ready', 0, 0, 0)");
  check(st.has_value(), "note");
  st->bind(1, id);
  check(st->run().has_value(), "note row");
  std::vector<search::Chunk> list;
  for (int i = 0; i < chunks; ++i) {
    search::Chunk c;
    c.doc_id = id;
    c.seg_lo = c.seg_hi = i;
    c.text = words.text();
    list.push_back(std::move(c));
  }
  check(search::index_document(conn, id, list).has_value(), "index");
}

struct Archive {
  bench::CorpusDir dir{"waiting-30k"};
  store::ArchiveDbPtr db;
  Words words;

  Archive() {
    auto opened = store::open_archive_in(dir.path() / "data");
    check(opened.has_value(), "open");
    db = *opened;
    {
      auto lock = db->lock();
      check(lock->exec("INSERT INTO sources (id, kind, created_at) VALUES ('src', 'recorder', 0)").has_value(),
            "src");
    }
    for (int n = 0; n < kSettledChunks / 1000; ++n) {
      auto lock = db->lock();
      auto tx = lock->begin();
      check(tx.has_value(), "begin");
      add_note(*lock, fmt::format("n{}", n), 1000, words);
      check(tx->commit().has_value(), "commit");
    }
    const auto began = Clock::now();
    const int steps = keep_lists();
    fmt::print(stderr, "lists kept in {} steps, {:.1f} s\n", steps,
               std::chrono::duration<double>(Clock::now() - began).count());
  }

  // Upkeep steps until the lists are current, each under a hold of its own,
  // the log checkpointed now and then (a hold of all of them let it grow
  // to gigabytes).
  int keep_lists() {
    for (int steps = 0;; ++steps) {
      auto lock = db->lock();
      auto wrote = search::phrase_impacts_step(*lock);
      check(wrote.has_value(), "upkeep");
      if (steps % 64 == 63) check(lock->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
      if (!*wrote) return steps;
    }
  }
};

Archive& archive() {
  static Archive a;
  return a;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_RankWhileChunksWait(benchmark::State& state) {
  auto& a = archive();
  const int waiting = static_cast<int>(state.range(0));
  const std::vector<std::string> matches = {"\"the\"", "\"meeting\" AND \"notes\"", "\"the\" OR \"t5w\"*",
                                            "\"t\"*", "\"no\"*", "\"th\"*"};
  static int round = 0;
  for (auto _ : state) {
    {
      auto lock = a.db->lock();
      auto tx = lock->begin();
      check(tx.has_value(), "begin");
      add_note(*lock, fmt::format("w{}-{}", waiting, round++), waiting, a.words);
      check(tx->commit().has_value(), "commit");
    }
    double first = 0, again = 0, carried = 0;
    size_t read_first = 0, read_again = 0, read_carried = 0;
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 2) {
        auto lock = a.db->lock();
        auto step = search::phrase_impacts_step(*lock);
        check(step.has_value(), "step");
      }
      for (const auto& match : matches) {
        auto lock = a.db->lock();
        const auto t = Clock::now();
        auto got = search::rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 100);
        const double took = ms_since(t);
        check(got.has_value(), "rank");
        (pass == 0 ? first : pass == 1 ? again : carried) += took;
        (pass == 0 ? read_first : pass == 1 ? read_again : read_carried) += got->waiting_read;
      }
    }
    const double n = static_cast<double>(matches.size());
    state.counters["first_ms"] = first / n;
    state.counters["again_ms"] = again / n;
    state.counters["after_step_ms"] = carried / n;
    state.counters["read_first"] = static_cast<double>(read_first) / n;
    state.counters["read_again"] = static_cast<double>(read_again) / n;
    state.counters["read_after_step"] = static_cast<double>(read_carried) / n;
    // Let the lists catch up before the next round.
    a.keep_lists();
  }
}
BENCHMARK(BM_RankWhileChunksWait)->Arg(10'000)->Arg(30'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
