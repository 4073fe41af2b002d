// The on-device engine's speech gate on whisper.cpp: one minute of audio
// through a detector of the real detector's shape (same layers and sizes, so
// the same work per 32 ms window; random weights), with one thread and with
// four, the count first planned for it. Also the cost of loading the
// detector, which every transcription pays.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "audio/whisper_cpp_runtime.h"
#include "bench/bench_check.h"
#include "tests/audio/tiny_whisper_models.h"

namespace {

namespace fs = std::filesystem;

fs::path detector_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("bm-vad-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(p, std::ios::binary) << bm::audio::testing::tiny_speech_detector(5.0f);
    return p;
  }();
  return path;
}

std::vector<float> minute_of_noise() {
  std::vector<float> samples(60 * 16'000);
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  for (float& x : samples) x = gauss(rng);
  return samples;
}

void BM_SpeechGateOneMinute(benchmark::State& state) {
  auto runtime = bm::bench::check(
      bm::audio::whisper_cpp_runtime({.detector_threads = static_cast<int>(state.range(0))}));
  auto detector = bm::bench::check(runtime->load_detector(detector_file().string()));
  const std::vector<float> samples = minute_of_noise();
  for (auto _ : state) {
    auto probs = bm::bench::check(detector->probabilities(samples));
    benchmark::DoNotOptimize(probs.data());
  }
  state.counters["windows"] = static_cast<double>(samples.size() / 512);
}
BENCHMARK(BM_SpeechGateOneMinute)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_SpeechDetectorLoad(benchmark::State& state) {
  auto runtime = bm::bench::check(bm::audio::whisper_cpp_runtime());
  for (auto _ : state) {
    auto detector = bm::bench::check(runtime->load_detector(detector_file().string()));
    benchmark::DoNotOptimize(detector.get());
  }
}
BENCHMARK(BM_SpeechDetectorLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!bm::audio::whisper_cpp_built()) {
    std::fprintf(stderr, "this build has no whisper.cpp\n");
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(detector_file(), ec);
  return 0;
}
