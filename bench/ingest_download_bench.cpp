// 1 GiB downloads from a loopback server into the media store: through the
// ingest fetcher, as a reMarkable cloud source document and as a HiNotes
// recording. Time, and the peak resident memory, which should stay flat
// (a few queued pieces and one write buffer) whatever the size.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "bench/bench_check.h"
#include "ingest/http_fetcher.h"
#include "sources/hidock/hinotes_adapter.h"
#include "sources/remarkable/remarkable_client.h"
#include "store/secret_store_memory.h"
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

// A loopback server whose every path answers kTotal bytes made on the fly,
// different every round so each round stores a new file (the server never
// holds the body either); they start as an MP3 does.
class GiBServer {
 public:
  GiBServer()
      : server_([this](httplib::Server& s) {
          s.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            uint64_t r = ++round_;
            res.set_content_provider(kTotal, "application/octet-stream",
                                     [r](size_t offset, size_t length, httplib::DataSink& sink) {
                                       std::string piece(std::min<size_t>(length, kPiece), '\0');
                                       for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
                                         uint64_t v = (offset + i) * 0x9E3779B97F4A7C15ull + r;
                                         std::memcpy(piece.data() + i, &v, 8);
                                       }
                                       if (offset == 0) piece.replace(0, 4, "ID3\x04");
                                       return sink.write(piece.data(), piece.size());
                                     });
          });
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string origin() const { return server_.origin(); }

 private:
  std::atomic<uint64_t> round_{0};
  bm::fakes::LoopbackServer server_;
};

// Runs `download` (answering the stored file) each iteration and reports
// the bytes and the peak memory.
template <typename Download>
void measure(benchmark::State& state, const Download& download) {
  std::string tmpl = (fs::temp_directory_path() / "bm-download-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  fs::path dir = tmpl;
  double rss_before = max_rss_mib();
  for (auto _ : state) {
    bm::store::StoredMedia stored = download(dir / "media");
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

void BM_DownloadOneGiB(benchmark::State& state) {
  GiBServer server;
  bm::ingest::HttpFetcher fetcher(bm::ingest::source_client_options(bm::ingest::SourceClient::A));
  measure(state, [&](const fs::path& media) {
    return bm::bench::check(fetcher.download(server.url("/rec"), {}, "mp3", media));
  });
}
BENCHMARK(BM_DownloadOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A reMarkable note's source document at the 1 GiB cap, as the cloud fetch
// downloads it.
void BM_RemarkableDocumentOneGiB(benchmark::State& state) {
  GiBServer server;
  bm::ingest::RemarkableHttp http(std::nullopt, 64u << 20);
  bm::ingest::GetLimits limits{kTotal, "this note's source document", std::nullopt, nullptr};
  measure(state, [&](const fs::path& media) {
    auto answer = bm::bench::check(http.get_to_media(server.url("/doc"), "token", {}, limits, media, "pdf"));
    if (!answer.media) std::abort();
    return *answer.media;
  });
}
BENCHMARK(BM_RemarkableDocumentOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A 1 GiB HiNotes recording through the adapter's fetch.
void BM_HiNotesRecordingOneGiB(benchmark::State& state) {
  GiBServer server;
  auto secrets = std::make_shared<bm::store::MemorySecretStore>();
  if (!bm::store::store_secret(*secrets, bm::store::Vendor::Hidock, "token")) std::abort();
  bm::ingest::HiNotesAdapter adapter(secrets, bm::ingest::HiNotesAddresses{server.origin(), "h.invalid"});
  bm::store::Source source;
  source.id = bm::ingest::kHiNotesSourceId;
  source.kind = bm::store::SourceKind::HiDock;
  source.enabled = true;
  measure(state, [&](const fs::path& media) {
    bm::ingest::SyncContext ctx{source, media};
    bm::ingest::FetchRequest request;
    request.external_id = "note";
    auto fetched = bm::bench::check(adapter.fetch(ctx, request));
    bm::store::StoredMedia stored;
    stored.path = bm::bench::check(bm::store::media_path(media, fetched.sha, fetched.ext));
    stored.byte_size = static_cast<uint64_t>(fetched.byte_size);
    return stored;
  });
}
BENCHMARK(BM_HiNotesRecordingOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
