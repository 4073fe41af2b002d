/* Draws the handwritten page of the sample notes: a 1404 x 1872 notebook
 * page with one line of text per argument, set with pango in an italic face
 * in blue ink, each line a little askew. Prints each line's box as fractions
 * of the page, one "x y w h" line per text line, for the sample set.
 * Built and run by scripts/make-sample-notes. */
#include <math.h>
#include <pango/pangocairo.h>
#include <stdio.h>

enum { kWidth = 1404, kHeight = 1872 };

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: sample_page <out.png> <line>...\n");
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.99, 0.98, 0.95);
  cairo_paint(cr);
  /* Ruled lines every tenth of the page, as a notebook has them. */
  cairo_set_source_rgb(cr, 0.78, 0.84, 0.92);
  cairo_set_line_width(cr, 2);
  for (int i = 1; i < 10; ++i) {
    double y = kHeight * (0.155 + 0.1 * (i - 1));
    cairo_move_to(cr, 60, y);
    cairo_line_to(cr, kWidth - 60, y);
    cairo_stroke(cr);
  }
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Serif Italic 46");
  pango_layout_set_font_description(layout, font);
  for (int i = 2; i < argc; ++i) {
    int n = i - 2;
    pango_layout_set_text(layout, argv[i], -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    double x = kWidth * 0.08 + (n % 3) * 6;
    double top = kHeight * (0.097 + 0.1 * n);
    double tilt = ((n % 2) ? -0.6 : 0.5) * M_PI / 180.0;
    cairo_save(cr);
    cairo_translate(cr, x, top);
    cairo_rotate(cr, tilt);
    cairo_set_source_rgb(cr, 0.11, 0.20, 0.48);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    printf("%.3f %.3f %.3f %.3f\n", x / kWidth, top / kHeight, (double)w / kWidth, (double)h / kHeight);
  }
  g_object_unref(layout);
  pango_font_description_free(font);
  cairo_destroy(cr);
  int rc = cairo_surface_write_to_png(surface, argv[1]) == CAIRO_STATUS_SUCCESS ? 0 : 1;
  cairo_surface_destroy(surface);
  return rc;
}
