// Throughput of the strict JSON reader and the float writer, which every
// command argument and stored record goes through.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"

namespace {

// Times two things apart from each other: parsing a generated array of transcript-like lines, and
// converting a changing float. The parser's input is serialized once, before the timed loop, so
// building it costs the figure nothing.
std::string sample_document(int lines) {
  bm::Json arr = bm::Json::array();
  for (int i = 0; i < lines; ++i) {
    bm::Json o = bm::Json::object();
    o["ord"] = i;
    o["text"] = "a line of transcript text number " + std::to_string(i);
    o["bbox"] = {bm::json_f32(0.1f * i), bm::json_f32(0.2f), bm::json_f32(0.3f), bm::json_f32(0.04f)};
    arr.push_back(o);
  }
  return bm::json_text(arr);
}

void BM_ParseStrict(benchmark::State& state) {
  std::string text = sample_document(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bm::parse_json_strict(text));
  // Each pass parses the whole text, so passes times its length gives bytes per second, comparable
  // between 100 and 10,000 lines.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseStrict)->Arg(100)->Arg(10000);

void BM_WriteF32(benchmark::State& state) {
  float v = 0.1f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bm::json_f32(v));
    // Stepping the value keeps the figure from resting on the digits of 0.1 alone.
    v += 0.37f;
  }
}
BENCHMARK(BM_WriteF32);

}  // namespace

BENCHMARK_MAIN();
