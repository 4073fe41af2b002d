// Streaming 1 GiB into the media store: throughput, and the peak resident
// memory, which should stay flat (one 1 MiB piece in flight) whatever the size.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "store/media_store.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTotal = uint64_t{1} << 30;

double max_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_StreamOneGiB(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "bm-media-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  fs::path dir = tmpl;
  double rss_before = max_rss_mib();
  uint64_t round = 0;
  for (auto _ : state) {
    // Bytes made on the fly (a counter pattern, different every round so each
    // round writes a new file), never held whole.
    uint64_t produced = 0;
    ++round;
    bm::store::MediaReader reader = [&](std::span<uint8_t> buf) -> bm::Result<size_t> {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kTotal - produced));
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = (produced + i) * 0x9E3779B97F4A7C15ull + round;
        std::memcpy(buf.data() + i, &v, 8);
      }
      produced += n;
      return n;
    };
    auto stored = bm::store::store_media_from_reader(dir / "media", reader, "bin");
    if (!stored) state.SkipWithError(stored.error().message().c_str());
    state.PauseTiming();
    fs::remove(stored->path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["max_rss_MiB"] = max_rss_mib();
  state.counters["rss_growth_MiB"] = max_rss_mib() - rss_before;
  fs::remove_all(dir);
}
BENCHMARK(BM_StreamOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
