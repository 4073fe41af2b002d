// A 1 GiB pinned model file from a loopback host through download_model_file
// (".part", full sync, digest check, rename): time, and the peak resident
// memory, which should stay flat whatever the size of the file.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "audio/model_files.h"
#include "core/ids.h"
#include "tests/fakes/loopback_server.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTotal = uint64_t{1} << 30;
// Divides kTotal evenly into 16,384 pieces, so the digest loop ends exactly at kTotal with no
// short tail.
constexpr size_t kPiece = 64 * 1024;
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

// The kernel's figure is a high-water mark for the whole process and never falls, so a later
// reading can only equal or exceed an earlier one.
double max_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The same bytes every time, made on the fly: nobody holds the whole file.
std::string piece_at(uint64_t offset, size_t length) {
  std::string piece(length, '\0');
  // Each 8-byte word depends only on its absolute offset, so the digest loop and the server get
  // the same bytes if both cut at multiples of 8. The word at file offset 65,536 is the same
  // whether it opens a piece or lies inside one. A tail shorter than 8 bytes stays zero.
  for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
    uint64_t v = (offset + i) * 0x9E3779B97F4A7C15ull;
    std::memcpy(piece.data() + i, &v, 8);
  }
  return piece;
}

void BM_ModelDownloadOneGiB(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "bm-model-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  fs::path dir = tmpl;
  bm::Sha256 digest;
  for (uint64_t off = 0; off < kTotal; off += kPiece) digest.update(piece_at(off, kPiece));
  bm::audio::ModelPin pin{"big.bin", digest.hex_digest(), kTotal};
  bm::fakes::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/o/r/resolve/" + kRevision + "/big.bin", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kTotal, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // httplib asks again from the new offset until kTotal is sent,
                                 // and length is all that remains, so the cap keeps each buffer to
                                 // 64 KiB.
                                 std::string piece = piece_at(offset, std::min<size_t>(length, kPiece));
                                 return sink.write(piece.data(), piece.size());
                               });
    });
  });
  auto client = bm::net::HttpClient::create({.redirects = bm::net::RedirectPolicy::Follow});
  if (!client) std::abort();
  bm::audio::FileSource source{server.origin(), "o/r", kRevision, &*client};
  std::atomic<bool> cancel{false};
  // Read after the digest and server set-up, so their peak is not counted as growth.
  double rss_before = max_rss_mib();
  for (auto _ : state) {
    auto got = bm::audio::download_model_file(dir, source, pin, {}, cancel);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    // Deleting the file is untimed, and the next iteration starts without it.
    state.PauseTiming();
    fs::remove(*got);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["max_rss_MiB"] = max_rss_mib();
  state.counters["rss_growth_MiB"] = max_rss_mib() - rss_before;
  fs::remove_all(dir);
}
BENCHMARK(BM_ModelDownloadOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
