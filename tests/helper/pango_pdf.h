// PDFs typeset with pango onto cairo's PDF surface, as a word processor or a
// slide program writes them: shaped text in any script (right-to-left ones
// drawn in their visual order), runs turned by a matrix, pages of any size.
#pragma once

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bm::helper::testing {

// One run of text: its top-left corner (or, with `right_edge`, the x its end
// is set against, as a right-aligned line is), turned `degrees` clockwise
// about that corner.
struct PangoRun {
  std::string text;
  double x = 72, y = 72;
  double size = 14;
  double degrees = 0;
  double right_edge = 0;  // > 0: the run's logical width ends here
};

struct PangoPage {
  double width = 600, height = 800;
  std::vector<PangoRun> runs;
};

inline void pango_pdf(const std::string& path, const std::vector<PangoPage>& pages) {
  if (pages.empty()) throw std::invalid_argument("a PDF needs a page");
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
  cairo_t* cr = cairo_create(surface);
  for (const PangoPage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    for (const PangoRun& run : page.runs) {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
      pango_font_description_set_absolute_size(font, run.size * PANGO_SCALE);
      pango_layout_set_font_description(layout, font);
      pango_layout_set_text(layout, run.text.c_str(), -1);
      int width = 0, height = 0;
      pango_layout_get_size(layout, &width, &height);
      cairo_save(cr);
      cairo_translate(cr, run.right_edge > 0 ? run.right_edge - width / double(PANGO_SCALE) : run.x, run.y);
      cairo_rotate(cr, run.degrees * G_PI / 180);
      pango_cairo_update_layout(cr, layout);
      pango_cairo_show_layout(cr, layout);
      cairo_restore(cr);
      pango_font_description_free(font);
      g_object_unref(layout);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) throw std::runtime_error("the PDF fixture was not written");
}

}  // namespace bm::helper::testing
