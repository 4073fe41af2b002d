// The ink job over a 50-page notebook (.rmdoc with a printed PDF under the
// ink), from drawing the pages to the final transaction, as pages per minute:
// once with a converter that answers at once (what drawing, printed text and
// the archive cost) and once with the helper's text recogniser reading every
// page. Beside it the latency of one pdf-text call; pdf-page's own latency is
// BM_HelperPdfPageAlone in ink_page_bench.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_check.h"
#include "core/private_temp.h"
#include "ink/ink_job.h"
#include "ink/pdf_text_reader.h"
#include "ink/vision_reader.h"
#include "jobs/queue.h"
#include "jobs/workers.h"
#include "store/media_store.h"
#include "ink_bench_note.h"
#include "temp_archive.h"
#include "tests/helper/pdf_fixture.h"
#include "tests/ink/stroke_pages.h"
#include "tests/ink/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace bm;
using namespace bm::ink;

// The bundle's stroke files, its PDF's pages and the pages-per-minute sum all take their count
// from here, so they change together.
constexpr int kPages = 50;
const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

// Twenty lines go on each page, 80 units apart: the first at y = 1700, the last at 1700 - 80 * 19
// = 180, so all lie within the 1872-high media box. Line and page numbers make every line's text
// different.
std::string printed_pdf(int pages) {
  std::vector<helper::testing::FixturePage> out;
  for (int i = 1; i <= pages; ++i) {
    helper::testing::FixturePage p;
    p.media = "0 0 1404 1872";
    for (int l = 0; l < 20; ++l)
      p.content += helper::testing::text_at(100, 1700 - 80 * l, fmt::format("Printed line {} of page {}", l + 1, i), 28);
    out.push_back(p);
  }
  return helper::testing::build_pdf(out);
}

// Each id is used twice, as the name of a stroke entry and in the page list of n.content, and the
// two must match: page 3 is "n/p03.rm" and "p03". The ink's height varies with the page number,
// from 200 (page 10) to 380 (page 9).
std::string notebook_bundle() {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string pages;
  for (int i = 1; i <= kPages; ++i) {
    std::string id = fmt::format("p{:02}", i);
    pages += (i > 1 ? "," : "") + fmt::format("\"{}\"", id);
    entries.emplace_back("n/" + id + ".rm",
                         testing::stroke_file(testing::block_letters("THE LEFT HELL", -600, 200 + 20 * (i % 10), 120)));
  }
  entries.emplace_back("n.content", "{\"pages\":[" + pages + "]}");
  entries.emplace_back("n.pdf", printed_pdf(kPages));
  return testing::make_zip(entries);
}

// Turns the printed lines that come with the request into segments and starts no recogniser, so
// the archive still has text to store for these pages.
InkPageConverter instant_converter(const InkConversionSetup&) {
  return [](const InkPageRequest& r) -> Result<InkPageOutcome> {
    InkPageOutcome out{r.page_no, {}, {}, false};
    for (const auto& p : r.printed) out.lines.push_back(store::NewSegment{.text = p.text});
    return out;
  };
}

InkPageConverter recognising_converter(const InkConversionSetup& setup) {
  // The helper is copied into the closure because the converter outlives this call, while the
  // setup is only borrowed by reference.
  return [helper = setup.helper](const InkPageRequest& r) -> Result<InkPageOutcome> {
    BM_TRY(VisionPage page, vision_ocr_page(helper, r.image));
    InkPageOutcome out{r.page_no, {}, {}, false};
    for (const auto& l : page.lines) out.lines.push_back(store::NewSegment{.text = l.text, .bbox = l.box});
    return out;
  };
}

void BM_InkJob50Pages(benchmark::State& state) {
  const std::string bundle = notebook_bundle();
  InkJobServices services;
  services.helper = [] { return kHelper; };
  services.make_converter = state.range(0) ? recognising_converter : instant_converter;
  // Summed by hand around run_ink_job alone, so building the archive, storing the bundle and
  // claiming the job stay out of the pages-per-minute figure.
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new archive for each round, since the claimed note is always inserted under the same id.
    bench::TempArchive archive;
    fs::path media = archive.dir / "media";
    auto stored = bench::check(store::store_media_bytes(media, bundle, "rmdoc"));
    jobs::WorkerEnv env;
    env.db = archive.db;
    env.media_dir = media;
    const jobs::Job claimed = bench::claimed_ink_note(archive, stored.sha, "rmdoc");
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    bench::check(run_ink_job(services, claimed, env));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  // One round that takes 25 seconds gives 50 * 60 * 1 / 25 = 120 pages per minute.
  state.counters["pages_per_minute"] = kPages * 60.0 * static_cast<double>(state.iterations()) / seconds;
}
// Real time, because the helper works in its own process and its CPU time would not show in this
// one's.
BENCHMARK(BM_InkJob50Pages)->Arg(0)->Arg(1)->ArgName("recognise")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PdfTextLatency(benchmark::State& state) {
  const std::string pdf = printed_pdf(3);
  // Written once, before the loop, and held until the function ends, since each call is given only
  // the path.
  TempFile staged = bench::check(write_private_temp_file("bench-text.pdf", std::span<const uint8_t>(
                                                                                reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size())));
  for (auto _ : state) {
    auto text = bench::check(read_pdf_text_pages(kHelper, staged.path(), 2));
    benchmark::DoNotOptimize(text.lines.size());
  }
}
BENCHMARK(BM_PdfTextLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
