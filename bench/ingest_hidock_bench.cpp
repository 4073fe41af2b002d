// The HiDock protocol's hot paths: cutting 64 KiB bulk reads into frames, and
// a 100 MB recording downloaded range by range from the fake recorder into a
// file (the protocol's own work, with the fake's frame building and the
// file writes; no USB latency).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "bench/bench_check.h"
#include "sources/hidock/hidock_protocol.h"
#include "sources/hidock/hidock_transport.h"
#include "tests/fakes/hidock_device.h"

namespace {

namespace fs = std::filesystem;

// A stream of range replies (frames of `body` bytes) decoded in 64 KiB reads.
void BM_DecodeFrames(benchmark::State& state) {
  const auto body = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> stream;
  while (stream.size() < (8u << 20)) {
    auto f = bm::fakes::frame_bytes(0x0015, 7, std::vector<uint8_t>(body, 0x5A));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  size_t frames = 0;
  for (auto _ : state) {
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < stream.size(); at += bm::ingest::kHiDockReadSize) {
      const size_t n = std::min(bm::ingest::kHiDockReadSize, stream.size() - at);
      auto got = bm::bench::check(bm::ingest::decode_hidock_frames(buffer, std::span<const uint8_t>(stream.data() + at, n)));
      frames += got.size();
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFrames)->Arg(512)->Arg(30'000)->Arg(65'536)->Unit(benchmark::kMillisecond);

void BM_Download100MB(benchmark::State& state) {
  constexpr uint32_t kSize = 100'000'000;
  std::string tmpl = (fs::temp_directory_path() / "bm-hidock-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path dir = tmpl;
  bm::fakes::FakeHiDockBus bus;
  auto device = bus.attach();
  device->files = {{"20240101-100000.wav", {}, kSize}};
  for (auto _ : state) {
    auto conn = bm::bench::check(bm::ingest::open_hidock(bus));
    int fd = ::open((dir / "out").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) std::abort();
    bm::bench::check(bm::ingest::download_hidock_file(*conn, {"20240101-100000.wav", kSize}, fd, nullptr, {}));
    ::close(fd);
    device->requests.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_Download100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
