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
// `turns`, when given, holds the quarter turn of each code point's word (see
// PdfPageText): a line follows its own direction, so sideways text is read
// along its baseline. Lines come out in reading order: right-to-left runs,
// given in the order they are drawn, are put back into the order they are
// written in.
Json pdf_text_lines(std::string_view text, const PopplerRectangle* rects, std::size_t rect_count, double page_width,
                    double page_height, const int* turns = nullptr);

struct PdfPageHandle;
// The text lines of a page as it is shown, relative to its crop box.
Json pdf_page_text_lines(const PdfPageHandle& page);

int run_pdf_text(const Invocation& inv);

}  // namespace bm::helper
