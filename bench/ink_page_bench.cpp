// A dense tablet page end to end: parsing a 5 MB stroke file (2,000 strokes
// of 180 points), drawing it at 1404 x 1872 on white, and drawing it over a
// PDF page that the real helper program rasterises (with the helper's call
// alone beside it, so the compositing cost shows).
// Peak memory is measured in fresh copies of this program (one per case,
// started with --measure=<case>), so nothing earlier in the process hides it:
// each reports its peak resident size next to a copy that only loads the same
// input, and the difference is what the work itself needed.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_check.h"
#include "core/private_temp.h"
#include "ink/page_drawing.h"
#include "ink/rm_lines.h"
#include "ink/staged_pdf.h"
#include "tests/ink/rm_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace bm::ink;
using bm::ink::testing::Pt;
using bm::ink::testing::RmFile;
using bm::ink::testing::StrokeSpec;

// Handwriting-like strokes: 2,000 of 180 points in lines down the page, the
// pen width changing every `width_step` points (every change starts a new
// path, so 1 is the drawing's worst case).
std::string make_dense_page(int width_step) {
  constexpr bm::ink::testing::Id layer{0, 11};
  RmFile f;
  f.scene_info(1404, 1872).layer(layer);
  for (int s = 0; s < 2000; ++s) {
    StrokeSpec st;
    st.tool = s % 50 == 0 ? 18 : 2;
    st.colour = static_cast<uint32_t>(s % 7);
    const float x0 = -600 + (s % 20) * 60.0f, y0 = 60 + (s / 20) * 17.5f;
    for (int i = 0; i < 180; ++i) {
      const float t = i / 179.0f;
      Pt p;
      p.x = x0 + 50 * t;
      p.y = y0 + 8 * std::sin(t * 12.0f);
      p.width = static_cast<uint16_t>(8 + (i / width_step) % 5);
      p.pressure = static_cast<uint8_t>(100 + i % 50);
      st.points.push_back(p);
    }
    f.line(layer, {1, static_cast<uint64_t>(100 + s)}, st, s ? bm::ink::testing::Id{1, static_cast<uint64_t>(99 + s)}
                                                            : bm::ink::testing::kNone);
  }
  return f.bytes();
}

const std::string& dense_page() {
  static const std::string bytes = make_dense_page(6);
  return bytes;
}

const InkPage& parsed_page() {
  static const InkPage page = bm::bench::check(parse_rm_lines(as_bytes(dense_page())));
  return page;
}

// A text page of the size the tablet shows, as a PDF the helper rasterises.
const bm::TempFile& staged_pdf() {
  static const bm::TempFile file = [] {
    std::string path = (fs::temp_directory_path() / ("bm-ink-bench-" + std::to_string(::getpid()) + ".pdf")).string();
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 445, 594);
    cairo_t* cr = cairo_create(s);
    cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    for (int line = 0; line < 48; ++line) {
      cairo_move_to(cr, 40, 50 + line * 11);
      cairo_show_text(cr, "The archive keeps every note, and every note keeps its lines in place.");
    }
    cairo_set_source_rgb(cr, 0.8, 0.85, 0.95);
    cairo_rectangle(cr, 40, 20, 365, 18);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(path);
    std::string pdf = ss.str();
    return bm::bench::check(stage_pdf_under_ink("bench", as_bytes(pdf)));
  }();
  return file;
}

const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

// The input files the measuring copies read: the stroke file and the staged PDF.
fs::path rm_file() {
  static const fs::path path = [] {
    fs::path p = bm::bench::check(bm::private_temp_path("bench-dense.rm"));
    std::ofstream(p, std::ios::binary) << dense_page();
    return p;
  }();
  return path;
}

// One exact-size read, so loading holds the bytes once.
std::string read_file(const fs::path& p) {
  std::string out(fs::file_size(p), '\0');
  std::ifstream(p, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Runs this program with --measure=<what> and the inputs; its peak resident
// size in MiB. The copy reads its own VmHWM: ru_maxrss from wait4 would carry
// the high water of the memory it was spawned from (posix_spawn shares it
// until exec), which is also why the helper's own peak is not reported here
// (bench/helper_ocr_bench measures pdf-page alone).
double measured_peak_mb(const std::string& what) {
  std::vector<std::string> args = {"/proc/self/exe", "--measure=" + what, rm_file().string(),
                                   staged_pdf().path().string(), kHelper.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(rm_file().string() + ".peak");
  long own_kb = -1;
  in >> own_kb;
  return static_cast<double>(own_kb) / 1024.0;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

void record_peak(benchmark::State& state, const std::string& load, const std::string& work) {
  const double base = measured_peak_mb(load);
  const double peak = measured_peak_mb(work);
  state.counters["peak_mb"] = peak;
  state.counters["peak_added_mb"] = peak - base;
}

void BM_ParseDensePage(benchmark::State& state) {
  const std::string& bytes = dense_page();
  record_peak(state, "load", "parse");
  for (auto _ : state) benchmark::DoNotOptimize(parse_rm_lines(as_bytes(bytes)));
  state.counters["file_mb"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseDensePage)->Unit(benchmark::kMillisecond);

void BM_DrawDensePageOnWhite(benchmark::State& state) {
  const int width_step = static_cast<int>(state.range(0));
  const InkPage page = width_step == 6 ? parsed_page()
                                       : bm::bench::check(parse_rm_lines(as_bytes(make_dense_page(width_step))));
  if (width_step == 6) record_peak(state, "load-parsed", "white");
  for (auto _ : state) benchmark::DoNotOptimize(draw_ink_on_white(page));
  state.counters["png_kb"] = static_cast<double>(bm::bench::check(draw_ink_on_white(page)).png.size()) / 1024.0;
}
BENCHMARK(BM_DrawDensePageOnWhite)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HelperPdfPageAlone(benchmark::State& state) {
  const bm::TempFile& pdf = staged_pdf();
  for (auto _ : state) benchmark::DoNotOptimize(bm::bench::check(draw_pdf_page_via_helper(kHelper, pdf.path(), 1, 1404, 1872)));
}
BENCHMARK(BM_HelperPdfPageAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawDensePageOverPdf(benchmark::State& state) {
  const InkPage& page = parsed_page();
  const bm::TempFile& pdf = staged_pdf();
  if (!bm::bench::check(bm::bench::check(render_ink_page(kHelper, pdf.path(), std::nullopt, 1, page))).over_document_page)
    state.SkipWithError("the page was drawn on white");
  record_peak(state, "load-parsed", "over-pdf");
  for (auto _ : state) benchmark::DoNotOptimize(render_ink_page(kHelper, pdf.path(), std::nullopt, 1, page));
}
BENCHMARK(BM_DrawDensePageOverPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// The measuring copy: loads the inputs, does the one piece of work, and
// leaves its peak for the parent.
int measure(const std::string& what, char** argv) {
  auto work = [&]() -> int {
    std::string bytes = read_file(argv[2]);
    if (what == "load") return bytes.empty();
    InkPage page = bm::bench::check(parse_rm_lines(as_bytes(bytes)));
    bytes = std::string();
    if (what == "parse" || what == "load-parsed") return page.strokes.empty();
    if (what == "white") return bm::bench::check(draw_ink_on_white(page)).png.empty();
    if (what == "over-pdf")
      return bm::bench::check(bm::bench::check(render_ink_page(argv[4], fs::path(argv[3]), std::nullopt, 1, page))).over_document_page ? 0 : 1;
    return 2;
  };
  int rc = work();
  std::ofstream(std::string(argv[2]) + ".peak") << status_kb("VmHWM:");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]).starts_with("--measure="))
    return measure(std::string(argv[1]).substr(10), argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The generated inputs live in the private temporary folder.
  std::error_code ec;
  fs::remove(rm_file(), ec);
  fs::remove(rm_file().string() + ".peak", ec);
  return 0;
}
