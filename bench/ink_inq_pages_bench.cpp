// An inq notebook at its limit: 1,000,000 pen points (5,000 handwriting-like
// strokes of 200 points) all on one page, read from its stored manifest,
// written back, and drawn as that page's PNG (plain pen, and the pressure
// pen whose width changes at every segment). The memory each step adds is
// its peak resident size above the size just before it (freed memory is
// first given back with malloc_trim, then the peak is reset through
// /proc/self/clear_refs).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_check.h"
#include "ink/inq_pages.h"
#include "tablets/inq_records.h"

namespace {

namespace fs = std::filesystem;
namespace inq = bm::tablets::inq;

inq::Manifest cap_manifest(bool pressure_pen) {
  inq::Manifest m;
  m.version = 1;
  m.render_version = 2;
  m.notebook = {"nb", "Bench", "PRD_A5_SPIRAL_BLACK_pen_0.2208.4.62.7", 158, "2024-01-01T00:00:00.000Z",
                "2024-01-02T00:00:00.000Z", std::nullopt, {}};
  inq::StrokeGroup g;
  g.id = "g";
  g.notebook_id = "nb";
  g.page_address = "2427721741492232";
  g.version = 1;
  g.updated_at = "2024-01-02T00:00:00.000Z";
  for (int s = 0; s < 5000; ++s) {
    inq::Stroke st;
    st.page_address = g.page_address;
    st.pid = pressure_pen ? bm::Json(1811) : bm::Json(7);
    st.sync_timestamp = bm::Json(1704067200000);
    st.pen_id = "pen-1";
    // Lines of words down the visible area (x 479..4479, y 550..6149).
    const float x0 = 479 + (s % 40) * 100.0f, y0 = 600 + (s / 40) * 44.0f;
    for (int i = 0; i < 200; ++i) {
      const float t = i / 199.0f;
      st.coordinates.push_back({x0 + 90 * t, y0 + 20 * std::sin(t * 14.0f), static_cast<float>(40 + (i * 7) % 200),
                                "2024-01-01T00:00:00.000Z", "Coordinate", {}});
    }
    g.strokes.push_back(std::move(st));
  }
  m.groups.push_back(std::move(g));
  return m;
}

const inq::Manifest& manifest(bool pressure_pen) {
  static const inq::Manifest plain = cap_manifest(false);
  static const inq::Manifest pressure = cap_manifest(true);
  return pressure_pen ? pressure : plain;
}

const std::string& manifest_bytes() {
  static const std::string bytes = inq::serialize_inq_manifest(manifest(false));
  return bytes;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Runs `work` once and records what it added to the peak resident size.
template <typename F>
void record_peak(benchmark::State& state, F work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS:");
  work();
  state.counters["peak_added_mb"] = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
}

void BM_ReadManifestAtPointCap(benchmark::State& state) {
  const std::string& bytes = manifest_bytes();
  record_peak(state, [&] { benchmark::DoNotOptimize(bm::bench::check(inq::deserialize_inq_manifest(bytes))); });
  for (auto _ : state) benchmark::DoNotOptimize(inq::deserialize_inq_manifest(bytes));
  state.counters["manifest_mb"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadManifestAtPointCap)->Unit(benchmark::kMillisecond);

void BM_WriteManifestAtPointCap(benchmark::State& state) {
  const inq::Manifest& m = manifest(false);
  record_peak(state, [&] { benchmark::DoNotOptimize(inq::serialize_inq_manifest(m)); });
  for (auto _ : state) benchmark::DoNotOptimize(inq::serialize_inq_manifest(m));
}
BENCHMARK(BM_WriteManifestAtPointCap)->Unit(benchmark::kMillisecond);

void BM_DrawPageAtPointCap(benchmark::State& state) {
  const bool pressure_pen = state.range(0) == 1;
  const inq::Manifest& m = manifest(pressure_pen);
  const fs::path media = fs::temp_directory_path() / ("bm-inq-bench-" + std::to_string(::getpid()));
  auto draw = [&] {
    return bm::bench::check(bm::ink::render_inq_notebook_pages(media, m, [](int64_t, int64_t) { return bm::Status{}; }));
  };
  record_peak(state, [&] { benchmark::DoNotOptimize(draw()); });
  for (auto _ : state) benchmark::DoNotOptimize(draw());
  const auto pages = draw();
  state.counters["png_kb"] =
      static_cast<double>(fs::file_size(media / pages[0].image_sha.substr(0, 2) / (pages[0].image_sha + ".png"))) /
      1024.0;
  fs::remove_all(media);
}
BENCHMARK(BM_DrawPageAtPointCap)->ArgName("pressure_pen")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
