// A 1 GiB download from a loopback server into the media store through the
// ingest fetcher: time, and the peak resident memory, which should stay flat
// (16 queued pieces and one 1 MiB write buffer) whatever the size.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "bench/bench_check.h"
#include "ingest/http_fetcher.h"
#include "tests/fakes/loopback_server.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr size_t kPiece = 64 * 1024;

double max_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_DownloadOneGiB(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "bm-download-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  fs::path dir = tmpl;
  std::atomic<uint64_t> round{0};
  // Bytes made on the fly, different every round so each round stores a new
  // file; the server never holds the body either.
  bm::fakes::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/rec", [&](const httplib::Request&, httplib::Response& res) {
      uint64_t r = ++round;
      res.set_content_provider(kTotal, "audio/mpeg",
                               [r](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string piece(std::min<size_t>(length, kPiece), '\0');
                                 for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
                                   uint64_t v = (offset + i) * 0x9E3779B97F4A7C15ull + r;
                                   std::memcpy(piece.data() + i, &v, 8);
                                 }
                                 return sink.write(piece.data(), piece.size());
                               });
    });
  });
  bm::ingest::HttpFetcher fetcher(bm::ingest::source_client_options(bm::ingest::SourceClient::A));
  double rss_before = max_rss_mib();
  for (auto _ : state) {
    auto stored = bm::bench::check(fetcher.download(server.url("/rec"), {}, "mp3", dir / "media"));
    if (stored.byte_size != kTotal) state.SkipWithError("short download");
    state.PauseTiming();
    fs::remove(stored.path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["max_rss_MiB"] = max_rss_mib();
  state.counters["rss_growth_MiB"] = max_rss_mib() - rss_before;
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
