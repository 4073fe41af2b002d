// Aligning a recognised page to a transcription: the largest alignment the
// cell cap allows (5,999 characters a side, 36 MB of traceback) and a dense
// handwritten page (1,500 a side), on text that differs every few characters
// as recognition output does.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "ink/line_alignment.h"

namespace {

std::pair<std::u32string, std::u32string> texts(size_t n) {
  std::mt19937 rng(7);
  std::u32string a(n, U' '), t;
  for (char32_t& c : a) c = (rng() % 6 == 0) ? U' ' : static_cast<char32_t>(U'a' + rng() % 26);
  t = a;
  for (size_t i = 0; i < t.size(); i += 9) t[i] = U'x';
  return {a, t};
}

void BM_AlignTexts(benchmark::State& state) {
  auto [a, t] = texts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto path = bm::ink::align_texts(a, t);
    if (!path) state.SkipWithError("refused");
    benchmark::DoNotOptimize(path);
  }
  state.counters["cells"] = static_cast<double>((a.size() + 1) * (t.size() + 1));
}
BENCHMARK(BM_AlignTexts)->Arg(1500)->Arg(5999)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
