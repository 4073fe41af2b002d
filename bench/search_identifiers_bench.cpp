// Identifier extraction speed (ns per KB of text) on transcript-like prose,
// on identifier-dense network notes and on spoken addresses.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "search/identifiers.h"

namespace {

// About `bytes` of text drawn from the given word pool, one identifier-like
// word in every `every` words (0: none).
std::string make_text(size_t bytes, const std::vector<std::string>& words,
                      const std::vector<std::string>& identifiers, int every) {
  // The fixed seed gives the same text for the same arguments on each run, so timings of different
  // builds compare like with like.
  std::mt19937 rng(42);
  std::string text;
  int n = 0;
  while (text.size() < bytes) {
    // Testing every first keeps 0 from reaching the modulo, a division by zero. With 6, picks 6,
    // 12, 18 and so on come from identifiers.
    if (every && ++n % every == 0)
      text += identifiers[rng() % identifiers.size()];
    else
      text += words[rng() % words.size()];
    text += (rng() % 12 == 0) ? ". " : " ";
  }
  // The last pick may overshoot bytes, so run measures by text.size(), not by the size asked for.
  return text;
}

const std::vector<std::string> kProse = {
    "the", "meeting", "about", "budget", "we", "should", "probably", "revisit", "that",
    "next", "week", "and", "Anna", "said", "it's", "fine", "okay", "so", "plan", "for",
    "release", "notes", "customer", "really", "think", "well", "right", "yeah", "maybe"};
const std::vector<std::string> kIdentifiers = {
    "192.0.2.17", "10.0.0.0/8", "[2001:db8::1]:8443", "00-1A-2B-3C-4D-5E", "vlan20",
    "tcp/443", "notes.example.com", "2026-09-03", "5/6/26", "l92.O.2.l", "port 8080",
    "January 28", "fe80::1", "host.internal:22"};
const std::vector<std::string> kSpoken = {
    "one hundred ninety two dot one sixty eight dot zero dot one", "ten point zero point zero point one",
    "twenty five dot twenty five dot one dot two"};

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(bm::search::extract_identifiers(text, std::nullopt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // The counter holds total KB; the rate flag divides it by elapsed seconds and the invert flag
  // turns that into seconds per KB. 1000 KB in 0.002 s gives 2e-6.
  state.counters["ns_per_KB"] = benchmark::Counter(
      static_cast<double>(text.size()) / 1024.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExtractProse(benchmark::State& state) {
  // The text is built before run enters its timed loop, so generating it costs nothing in the
  // result.
  run(state, make_text(static_cast<size_t>(state.range(0)), kProse, kIdentifiers, 0));
}
BENCHMARK(BM_ExtractProse)->Arg(1 << 10)->Arg(64 << 10);

void BM_ExtractNetworkNotes(benchmark::State& state) {
  run(state, make_text(static_cast<size_t>(state.range(0)), kProse, kIdentifiers, 6));
}
BENCHMARK(BM_ExtractNetworkNotes)->Arg(1 << 10)->Arg(64 << 10);

void BM_ExtractSpoken(benchmark::State& state) {
  // A spoken address counts as one pick though it spans several words: nine prose words may
  // precede a twelve-word address.
  run(state, make_text(static_cast<size_t>(state.range(0)), kProse, kSpoken, 10));
}
BENCHMARK(BM_ExtractSpoken)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
