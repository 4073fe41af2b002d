// The ink job over a large tablet bundle (.rmdoc of 40 stroke pages over a
// PDF of --mb megabytes, 10 MB of picture a page) as the program runs it:
// the pages drawn over the PDF by the helper, the printed text read, the
// final transaction. Reported: this process's resident memory when idle and
// its peak during the job (the peak reset first through /proc/self/clear_refs),
// and the peak above idle. The goal: at most 100 MB above idle for a 400 MB
// note, whatever the PDF's size. The bundle is written to disk a piece at a
// time, so the benchmark itself holds none of it.
//
//     build/bin/ink_bundle_memory_bench [--benchmark_filter=...]
//     (BM_INK_BUNDLE_MB=400 by default)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_check.h"
#include "core/unique_fd.h"
#include "ink/ink_job.h"
#include "jobs/queue.h"
#include "jobs/workers.h"
#include "store/media_store.h"
#include "ink_bench_note.h"
#include "temp_archive.h"
#include "tests/ink/stroke_pages.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;
using namespace bm::ink;

const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";
constexpr int kPages = 40;

int64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return 0;
}

// A PDF of kPages pages, each one grey picture of `side` x `side` bytes of
// noise (it neither deflates nor decodes to anything smaller), written out
// one picture at a time.
void write_pdf(const fs::path& path, int side) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bench::require(f != nullptr, "the PDF could not be written");
  std::vector<long> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(std::ftell(f));
    std::fprintf(f, "%zu 0 obj\n%s\nendobj\n", offsets.size(), body.c_str());
  };
  std::fputs("%PDF-1.4\n", f);
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < kPages; ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  std::mt19937 noise(7);
  std::vector<unsigned char> row(static_cast<size_t>(side));
  const std::string draw = "q 1404 0 0 1872 0 0 cm /Im1 Do Q";
  for (int i = 0; i < kPages; ++i) {
    const int page = 3 + 3 * i;
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1404 1872] /Resources << /XObject << /Im1 " +
           std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    object("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "\nendstream");
    offsets.push_back(std::ftell(f));
    std::fprintf(f, "%zu 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                    "/BitsPerComponent 8 /Length %lld >>\nstream\n",
                 offsets.size(), side, side, static_cast<long long>(side) * side);
    for (int y = 0; y < side; ++y) {
      for (auto& b : row) b = static_cast<unsigned char>(noise());
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fputs("\nendstream\nendobj\n", f);
  }
  const long xref = std::ftell(f);
  std::fprintf(f, "xref\n0 %zu\n0000000000 65535 f \n", offsets.size() + 1);
  for (long off : offsets) std::fprintf(f, "%010ld 00000 n \n", off);
  std::fprintf(f, "trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n", offsets.size() + 1, xref);
  std::fclose(f);
}

// The bundle as the tablet source packs it, its PDF added from its file.
void write_bundle(const fs::path& bundle, const fs::path& pdf) {
  int err = 0;
  zip_t* z = zip_open(bundle.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  bench::require(z != nullptr, "the bundle could not be made");
  std::vector<std::string> strokes;  // alive until the archive is written
  std::string ids;
  for (int i = 1; i <= kPages; ++i) {
    strokes.push_back(testing::stroke_file(testing::block_letters("THE LEFT", -500, 300 + 10 * i, 120)));
    std::string id = "p" + std::to_string(i);
    ids += (i > 1 ? "," : "") + ("\"" + id + "\"");
    zip_file_add(z, ("n/" + id + ".rm").c_str(), zip_source_buffer(z, strokes.back().data(), strokes.back().size(), 0),
                 0);
  }
  static std::string content;
  content = "{\"fileType\":\"pdf\",\"pages\":[" + ids + "]}";
  zip_file_add(z, "n.content", zip_source_buffer(z, content.data(), content.size(), 0), 0);
  zip_int64_t at = zip_file_add(z, "n.pdf", zip_source_file(z, pdf.c_str(), 0, -1), 0);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  bench::require(zip_close(z) == 0, "the bundle could not be written");
}

InkPageConverter instant_converter(const InkConversionSetup&) {
  return [](const InkPageRequest& r) -> Result<InkPageOutcome> {
    return InkPageOutcome{r.page_no, {store::NewSegment{.text = "line"}}, {}, false};
  };
}

void BM_InkJobLargeBundle(benchmark::State& state) {
  const char* mb_env = std::getenv("BM_INK_BUNDLE_MB");
  const int64_t mb = mb_env ? std::atoll(mb_env) : 400;
  const int side = static_cast<int>(std::sqrt(static_cast<double>(mb << 20) / kPages));
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempArchive archive;
    const fs::path media = archive.dir / "media";
    const fs::path pdf = archive.dir / "under.pdf", bundle = archive.dir / "n.rmdoc";
    write_pdf(pdf, side);
    write_bundle(bundle, pdf);
    fs::remove(pdf);
    const auto bundle_mb = static_cast<double>(fs::file_size(bundle)) / (1 << 20);
    auto stored =
        bench::check(store::store_media_stream(media, UniqueFd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC)), "rmdoc"));
    fs::remove(bundle);
    InkJobServices services;
    services.helper = [] { return kHelper; };
    services.make_converter = instant_converter;
    jobs::WorkerEnv env;
    env.db = archive.db;
    env.media_dir = media;
    const jobs::Job claimed = bench::claimed_ink_note(archive, stored.sha, "rmdoc");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const int64_t idle_kb = status_kb("VmRSS:");
    state.ResumeTiming();
    bench::check(run_ink_job(services, claimed, env));
    state.PauseTiming();
    const int64_t peak_kb = status_kb("VmHWM:");
    state.counters["bundle_MiB"] = bundle_mb;
    state.counters["idle_MiB"] = static_cast<double>(idle_kb) / 1024;
    state.counters["peak_MiB"] = static_cast<double>(peak_kb) / 1024;
    state.counters["peak_above_idle_MiB"] = static_cast<double>(peak_kb - idle_kb) / 1024;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InkJobLargeBundle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
