// Median times of the helper's two page-reading paths on generated material:
// text recognition of a full 300 dpi page through the real helper program (as
// handwriting conversion runs it), and the text lines of every page of a
// 100-page PDF.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <poppler.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/child_process.h"
#include "helper/pdf_document.h"
#include "helper/pdf_text.h"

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

}  // namespace

BENCHMARK_MAIN();
