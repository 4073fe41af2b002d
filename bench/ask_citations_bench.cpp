// Citation handling over long answers, from 100 KB to 4 MB: the streaming
// hold-back fed 10-byte pieces and one whole piece, and the marker check
// over marker-heavy text and over lines that open "[[" and never close it.
// Each reports ns_per_byte, which stays flat when the work is linear.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ask/citations.h"

namespace {

using namespace bm;

// An answer of the given size built from one repeated line.
std::string answer_of(size_t bytes, std::string_view line) {
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out.append(line);
  out.resize(bytes);
  return out;
}

constexpr std::string_view kCitedLine = "The budget was cut [[c:12]] in March, ( see [[c:7, 99]] ).\n";
constexpr std::string_view kOpenLine = "[[x\n";

using Clock = std::chrono::steady_clock;

void per_byte(benchmark::State& state, size_t bytes, Clock::duration took) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ns_per_byte"] = std::chrono::duration<double, std::nano>(took).count() /
                                  static_cast<double>(state.iterations() * bytes);
}

void hold_back(benchmark::State& state, std::string_view line, size_t piece) {
  size_t bytes = static_cast<size_t>(state.range(0));
  std::string text = answer_of(bytes, line);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto began = Clock::now();
  for (auto _ : state) {
    size_t sent = 0;
    ask::StreamHoldBack hold(cancelled, [&sent](std::string_view s) { sent += s.size(); });
    for (size_t at = 0; at < text.size(); at += piece) hold.push(std::string_view(text).substr(at, piece));
    benchmark::DoNotOptimize(sent);
  }
  per_byte(state, bytes, Clock::now() - began);
}

void BM_HoldBackTenBytePieces(benchmark::State& state) { hold_back(state, kCitedLine, 10); }
void BM_HoldBackOnePiece(benchmark::State& state) { hold_back(state, kCitedLine, SIZE_MAX); }
void BM_HoldBackOpenBracketsTenBytePieces(benchmark::State& state) { hold_back(state, kOpenLine, 10); }

void check(benchmark::State& state, std::string_view line) {
  size_t bytes = static_cast<size_t>(state.range(0));
  std::string text = answer_of(bytes, line);
  std::vector<int64_t> given = {12, 7};
  auto began = Clock::now();
  for (auto _ : state) {
    auto result = ask::check_citations(text, given);
    benchmark::DoNotOptimize(result);
  }
  per_byte(state, bytes, Clock::now() - began);
}

void BM_CheckCitationsMarkers(benchmark::State& state) { check(state, kCitedLine); }
void BM_CheckCitationsUnclosed(benchmark::State& state) { check(state, kOpenLine); }
void BM_CheckCitationsOpenRun(benchmark::State& state) { check(state, "[[[[[[[["); }

#define SIZES RangeMultiplier(4)->Range(100'000, 4'000'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_HoldBackTenBytePieces)->SIZES;
BENCHMARK(BM_HoldBackOnePiece)->SIZES;
BENCHMARK(BM_HoldBackOpenBracketsTenBytePieces)->SIZES;
BENCHMARK(BM_CheckCitationsMarkers)->SIZES;
BENCHMARK(BM_CheckCitationsUnclosed)->SIZES;
BENCHMARK(BM_CheckCitationsOpenRun)->SIZES;

}  // namespace

BENCHMARK_MAIN();
