// An answer over the 50,000-chunk hybrid corpus with a scripted back end
// that streams 200 pieces, one every millisecond: the time from the question
// to the first "delta" on the channel (retrieval, the budget cut, the sources
// event and the prompt), and the time from a cancel to run_ask's return
// while the answer streams. Each reports its median and 95th percentile in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/fakes/scripted_answer_provider.h"
#include "ask/ask_engine.h"
#include "hybrid_corpus.h"
#include "search/embedder.h"

namespace {

using namespace bm;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

fakes::ScriptedAnswerProvider streaming_provider() {
  fakes::ScriptedAnswerProvider p;
  for (int i = 0; i < 200; ++i) p.pieces.push_back("word ");
  p.pause = std::chrono::milliseconds(1);
  return p;
}

// The corpus with its embedder installed, so retrieval runs every arm.
bench::hybrid::Corpus& corpus() {
  auto& c = bench::hybrid::corpus(50'000);
  c.install();
  return c;
}

void BM_AskFirstDelta(benchmark::State& state) {
  auto& c = corpus();
  auto provider = streaming_provider();
  provider.pieces.resize(1);  // the first piece is what is timed
  ask::ArchivePassageRetriever retriever(*c.db, ask::kQuestionPassageLimit);
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& q = c.queries[i++ % c.queries.size()];
    Clock::time_point start = Clock::now(), first{};
    ask::CancelFlag cancel;
    ask::AskEventSink sink(
        [&first](const Json& e) {
          if (first == Clock::time_point{} && e["type"] == "delta") first = Clock::now();
        },
        cancel, std::nullopt, "scripted", c.db.get());
    auto done = ask::run_ask(q, {}, retriever, provider, sink, cancel, c.db.get());
    bench::hybrid::check(done.has_value() && first != Clock::time_point{}, "an answer with a delta");
    std::chrono::duration<double> took = first - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
  }
  report(state, ms);
}

void BM_AskCancelLatency(benchmark::State& state) {
  auto& c = corpus();
  auto provider = streaming_provider();
  ask::ArchivePassageRetriever retriever(*c.db, ask::kQuestionPassageLimit);
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& q = c.queries[i++ % c.queries.size()];
    ask::CancelFlag cancel;
    std::atomic<int> deltas{0};
    ask::AskEventSink sink(
        [&deltas](const Json& e) {
          if (e["type"] == "delta") ++deltas;
        },
        cancel, std::nullopt, "scripted", c.db.get());
    Clock::time_point cancelled_at{};
    std::thread canceller([&] {
      while (deltas.load() < 20) std::this_thread::sleep_for(std::chrono::microseconds(200));
      cancelled_at = Clock::now();
      cancel.set();
    });
    auto done = ask::run_ask(q, {}, retriever, provider, sink, cancel, c.db.get());
    Clock::time_point ended = Clock::now();
    canceller.join();
    bench::hybrid::check(!done.has_value() && done.error().kind() == ErrorKind::Cancelled, "a cancelled answer");
    std::chrono::duration<double> took = ended - cancelled_at;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
  }
  report(state, ms);
}

}  // namespace

BENCHMARK(BM_AskFirstDelta)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AskCancelLatency)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
