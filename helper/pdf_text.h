// The `pdf-text` subcommand: the text lines of one PDF page with their boxes
// in top-left unit coordinates of the crop box.
#pragma once

#include <string_view>
#include <vector>

#include <poppler.h>

#include "core/json.h"
#include "helper/entry.h"

namespace bm::helper {

// Groups a page's characters into lines. `rects` holds one rectangle per code
// point of `text` (line breaks included), in points from the top-left corner
// of the crop box; the boxes are divided by the crop box's width and height.
Json pdf_text_lines(std::string_view text, const PopplerRectangle* rects, std::size_t rect_count, double page_width,
                    double page_height);

struct PdfPageHandle;
// The text lines of a page, in unrotated page space, relative to its crop box.
Json pdf_page_text_lines(const PdfPageHandle& page);

int run_pdf_text(const Invocation& inv);

}  // namespace bm::helper
