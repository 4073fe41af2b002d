// The helper's page paths on generated material: text recognition of a full
// 300 dpi page through the real helper program (as handwriting conversion runs
// it), the text lines of every page of a 100-page PDF, and, one helper process
// per call with its peak resident memory, pdf-page and pdf-text of a typical
// page, pdf-page refusing a page whose image would decode to gigabytes, and
// text-pdf of a 100-page note and of one 300,000-character word.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <poppler.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/json.h"
#include "helper/pdf_document.h"
#include "helper/pdf_text.h"
#include "tests/helper/measured_run.h"
#include "tests/helper/pdf_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kSentence = "The archive keeps every note, and every note keeps its lines in place";

// A private folder for the generated material, removed at exit.
struct WorkDir {
  fs::path path;
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "bm-helper-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path work_dir() {
  static WorkDir dir;
  return dir.path;
}

// Lines of text down a surface in the given font size (surface units).
void draw_text_page(cairo_t* cr, double width, double height, double size, int page) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Serif");
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_width(layout, static_cast<int>((width - 2 * size * 4) * PANGO_SCALE));
  cairo_set_source_rgb(cr, 0, 0, 0);
  int line = 0;
  for (double y = size * 4; y + size * 6 < height; y += size * 1.6, ++line) {
    std::string text = "Page " + std::to_string(page) + " line " + std::to_string(line) + ": " + kSentence;
    pango_layout_set_text(layout, text.c_str(), -1);
    cairo_move_to(cr, size * 4, y);
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, 0));
  }
  pango_font_description_free(font);
  g_object_unref(layout);
}

std::string page_png() {
  static std::string path = [] {
    std::string p = (work_dir() / "page-300dpi.png").string();
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2550, 3300);  // US Letter at 300 dpi
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw_text_page(cr, 2550, 3300, 50, 1);  // 12 point text
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, p.c_str());
    cairo_surface_destroy(s);
    return p;
  }();
  return path;
}

std::string hundred_page_pdf() {
  static std::string path = [] {
    std::string p = (work_dir() / "hundred.pdf").string();
    cairo_surface_t* s = cairo_pdf_surface_create(p.c_str(), 612, 792);
    cairo_t* cr = cairo_create(s);
    for (int page = 1; page <= 100; ++page) {
      draw_text_page(cr, 612, 792, 12, page);
      cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return p;
  }();
  return path;
}

std::string helper_program() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "brindlemoor-helper").string();
}

void BM_VisionOcrFullPage300Dpi(benchmark::State& state) {
  bm::ChildSpec spec;
  spec.program = helper_program();
  spec.args = {"vision-ocr", page_png()};
  bm::ChildLimits limits;
  limits.timeout = std::chrono::minutes(5);
  for (auto _ : state) {
    auto out = bm::run_child(spec, "", limits);
    if (!out || !out->exit.success() || out->stdout_text.find("\"lineCount\"") == std::string::npos) {
      state.SkipWithError("vision-ocr did not answer");
      break;
    }
  }
}
BENCHMARK(BM_VisionOcrFullPage300Dpi)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();

void BM_PdfTextHundredPages(benchmark::State& state) {
  const std::string path = hundred_page_pdf();
  std::size_t lines = 0;
  for (auto _ : state) {
    for (int i = 1;; ++i) {
      auto page = bm::helper::open_pdf_page("pdf-text", path, std::to_string(i));
      if (!page) break;
      lines += bm::helper::pdf_page_text_lines(*page).size();
    }
  }
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PdfTextHundredPages)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();


// The helper as the main program runs it, one process per call, with the
// peak resident memory of each call (the largest over the iterations).
void run_helper_calls(benchmark::State& state, const std::vector<std::string>& args, int expected_exit,
                      const std::string& stdin_path = "/dev/null") {
  const std::string out = (work_dir() / "call.out").string();
  long peak_kb = 0;
  bm::helper::testing::MeasuredRun last;
  for (auto _ : state) {
    last = bm::helper::testing::run_measured(helper_program(), args, out, stdin_path);
    if (last.exit_code != expected_exit) {
      state.SkipWithError(("the helper answered " + last.out).c_str());
      return;
    }
    peak_kb = std::max(peak_kb, last.max_rss_kb);
  }
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024;
  auto pages = last.out.find("\"pages\":");
  if (pages != std::string::npos) state.counters["pages"] = std::stod(last.out.substr(pages + 8));
}

// A typical document page: US Letter, 12 point text, and a 1200 x 900
// photograph placed on it.
std::string typical_page_pdf() {
  static std::string path = [] {
    std::string p = (work_dir() / "typical.pdf").string();
    cairo_surface_t* photo = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1200, 900);
    unsigned char* data = cairo_image_surface_get_data(photo);
    const int stride = cairo_image_surface_get_stride(photo);
    uint32_t noise = 12345;
    for (int y = 0; y < 900; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
      for (int x = 0; x < 1200; ++x) {
        noise = noise * 1103515245 + 12345;
        uint32_t grain = (noise >> 16) & 0x1f;
        row[x] = ((x * 255 / 1200 + grain) & 0xff) << 16 | ((y * 255 / 900 + grain) & 0xff) << 8 | (128 + grain);
      }
    }
    cairo_surface_mark_dirty(photo);
    cairo_surface_t* s = cairo_pdf_surface_create(p.c_str(), 612, 792);
    cairo_t* cr = cairo_create(s);
    draw_text_page(cr, 612, 792, 12, 1);
    cairo_save(cr);
    cairo_translate(cr, 156, 420);
    cairo_scale(cr, 300.0 / 1200, 225.0 / 900);
    cairo_set_source_surface(cr, photo, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    cairo_surface_destroy(photo);
    return p;
  }();
  return path;
}

void BM_PdfPageTypicalPage(benchmark::State& state) {
  run_helper_calls(state, {"pdf-page", typical_page_pdf(), "1", (work_dir() / "typical.png").string()}, 0);
}
BENCHMARK(BM_PdfPageTypicalPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PdfTextTypicalPage(benchmark::State& state) {
  run_helper_calls(state, {"pdf-text", typical_page_pdf(), "1"}, 0);
}
BENCHMARK(BM_PdfTextTypicalPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The 875 KB PDF whose page draws a 30000 x 30000 grey image (several GB
// decoded): refused before anything is decoded.
void BM_PdfPageHugeImageRefused(benchmark::State& state) {
  static std::string path = [] {
    bm::helper::testing::FixturePage page;
    page.content = "q 600 0 0 800 0 0 cm /Im1 Do Q";
    page.image_dict = "/Type /XObject /Subtype /Image /Width 30000 /Height 30000 /ColorSpace /DeviceGray "
                      "/BitsPerComponent 8 /Filter /FlateDecode";
    page.image_data = bm::helper::testing::deflated_zeros(30000ull * 30000, 9);
    std::string p = (work_dir() / "huge-image.pdf").string();
    std::ofstream(p, std::ios::binary) << bm::helper::testing::build_pdf({page});
    return p;
  }();
  run_helper_calls(state, {"pdf-page", path, "1", (work_dir() / "huge.png").string()}, 1);
  state.counters["pdf_kb"] = static_cast<double>(fs::file_size(path)) / 1024;
}
BENCHMARK(BM_PdfPageHugeImageRefused)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

std::string write_request(const std::string& name, const bm::Json& request) {
  std::string p = (work_dir() / name).string();
  std::ofstream(p, std::ios::binary) << bm::json_text(request);
  return p;
}

// A note of 1000 paragraphs with a label on every tenth: about 100 pages.
void BM_TextPdfHundredPageNote(benchmark::State& state) {
  static std::string request = [] {
    bm::Json lines = bm::Json::array();
    for (int i = 0; i < 1000; ++i) {
      bm::Json line = {{"text", "Paragraph " + std::to_string(i) + ". " + kSentence + ", said twice: " + kSentence}};
      if (i % 10 == 0) line["label"] = "00:" + std::to_string(10 + i / 10 % 50);
      lines.push_back(line);
    }
    return write_request("note.json", {{"title", "A hundred pages"}, {"subtitle", "Benchmark"}, {"lines", lines}});
  }();
  run_helper_calls(state, {"text-pdf", (work_dir() / "note.pdf").string()}, 0, request);
}
BENCHMARK(BM_TextPdfHundredPageNote)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One word of 300,000 characters without a blank.
void BM_TextPdfLongWord(benchmark::State& state) {
  static std::string request = write_request(
      "word.json", {{"title", "One word"}, {"lines", bm::Json::array({{{"text", std::string(300000, 'x')}}})}});
  run_helper_calls(state, {"text-pdf", (work_dir() / "word.pdf").string()}, 0, request);
}
BENCHMARK(BM_TextPdfLongWord)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
