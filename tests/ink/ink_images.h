// Image helpers for the drawing tests: a PNG decoded to RGBA pixels to probe,
// PNGs of a given size and colour, a PDF of coloured pages made with cairo
// for the real helper program to rasterise, and a PDF whose pages are typed
// (a text layer) or scanned (the same lines only as a picture).
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <png.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm::ink::testing {

struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
};

struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  Rgba at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

inline Decoded decode_png(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) throw std::runtime_error(img.message);
  img.format = PNG_FORMAT_RGBA;
  Decoded d;
  d.width = img.width;
  d.height = img.height;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) throw std::runtime_error(img.message);
  return d;
}

// A PNG of one colour (with alpha when a < 255).
inline std::string solid_png(uint32_t w, uint32_t h, Rgba c) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<uint8_t>(c.r);
    px[i + 1] = static_cast<uint8_t>(c.g);
    px[i + 2] = static_cast<uint8_t>(c.b);
    px[i + 3] = static_cast<uint8_t>(c.a);
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) throw std::runtime_error(img.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) throw std::runtime_error(img.message);
  out.resize(size);
  return out;
}

// The colour cairo gives page k (from 1) of coloured_pdf.
inline Rgba page_colour(int k) { return {20 * k, 200 - 20 * k, 90, 255}; }

// A PDF of `pages` pages of w x h points, page k filled with page_colour(k).
inline void coloured_pdf(const std::string& path, int pages, double w = 200, double h = 300) {
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), w, h);
  cairo_t* cr = cairo_create(s);
  for (int k = 1; k <= pages; ++k) {
    Rgba c = page_colour(k);
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_paint(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(s);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("the PDF fixture was not written");
  cairo_surface_destroy(s);
}

// One page of paged_pdf: its lines from the top, and whether they are typed
// into the page's text layer or only drawn into a picture of the page.
struct PaperPage {
  std::vector<std::string> lines;
  bool scanned = false;
  // A line typed into the text layer in 8 points at the top of the page,
  // over the picture of a scanned one (a copier's page number).
  std::string stamp;
};

// A PDF of 1404 x 1872 point pages with the lines in a sans-serif face of
// `size` points, one line every 2 sizes from the top. A scanned page holds
// one picture of 1404 x 1872 pixels and no text.
inline void paged_pdf(const std::string& path, const std::vector<PaperPage>& pages, double size = 64) {
  constexpr int kW = 1404, kH = 1872;
  auto write_lines = [&](cairo_t* cr, const PaperPage& page) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    for (size_t k = 0; k < page.lines.size(); ++k) {
      cairo_move_to(cr, 100, 200 + 2 * size * static_cast<double>(k));
      cairo_show_text(cr, page.lines[k].c_str());
    }
  };
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), kW, kH);
  cairo_t* cr = cairo_create(s);
  for (const PaperPage& page : pages) {
    if (page.scanned) {
      cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
      cairo_t* pc = cairo_create(picture);
      cairo_set_source_rgb(pc, 1, 1, 1);
      cairo_paint(pc);
      write_lines(pc, page);
      cairo_destroy(pc);
      cairo_set_source_surface(cr, picture, 0, 0);
      cairo_paint(cr);
      cairo_surface_destroy(picture);
    } else {
      write_lines(cr, page);
    }
    if (!page.stamp.empty()) {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 8);
      cairo_move_to(cr, kW / 2.0, 30);
      cairo_show_text(cr, page.stamp.c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(s);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("the PDF fixture was not written");
  cairo_surface_destroy(s);
}

// A one-page PDF of w x h points holding only a scan: a picture of the page
// at 4 pixels a point with the lines typed on it in `size` points, from the
// top, in a sans-serif face.
inline void scan_pdf(const std::string& path, double w, double h, const std::vector<std::string>& lines,
                     double size) {
  constexpr double kScale = 4;
  cairo_surface_t* picture =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w * kScale), static_cast<int>(h * kScale));
  cairo_t* pc = cairo_create(picture);
  cairo_set_source_rgb(pc, 1, 1, 1);
  cairo_paint(pc);
  cairo_scale(pc, kScale, kScale);
  cairo_set_source_rgb(pc, 0, 0, 0);
  cairo_select_font_face(pc, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(pc, size);
  for (size_t k = 0; k < lines.size(); ++k) {
    cairo_move_to(pc, size, 2 * size * static_cast<double>(k + 1));
    cairo_show_text(pc, lines[k].c_str());
  }
  cairo_destroy(pc);
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), w, h);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 1 / kScale, 1 / kScale);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(picture);
  cairo_surface_finish(s);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("the PDF fixture was not written");
  cairo_surface_destroy(s);
}

}  // namespace bm::ink::testing
