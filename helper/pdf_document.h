// Opening one page of a PDF with poppler for pdf-page and pdf-text, with the
// checks and error texts both share (each names its own subcommand).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <poppler.h>

#include "core/app_error.h"

namespace bm::helper {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};

struct PdfPageHandle {
  std::unique_ptr<PopplerDocument, GObjectUnref> document;
  std::unique_ptr<PopplerPage, GObjectUnref> page;
  int64_t number = 0;      // from 1
  int page_count = 0;
  PopplerRectangle crop{};  // PDF space, y up
  // The drawn page in points: the crop box's size (turned when the page has a
  // rotation of 90 or 270 degrees, which poppler always applies).
  double width = 0;
  double height = 0;
};

// `command` prefixes every message ("pdf-page", "pdf-text"); the checks run in
// order: page number, opening, page count, loading, empty crop box.
Result<PdfPageHandle> open_pdf_page(std::string_view command, const std::string& path,
                                    const std::string& page_arg);

}  // namespace bm::helper
