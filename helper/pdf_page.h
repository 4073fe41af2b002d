// The `pdf-page` subcommand: one PDF page drawn on white into a PNG of a
// given pixel size, the crop box stretched to fill it; or a range of pages
// ("first-last"), each drawn as its reader asks for it (a line on stdin after
// the first) into the output path with "-{page}" before its extension.
#pragma once

#include "helper/entry.h"

namespace bm::helper {

int run_pdf_page(const Invocation& inv);

}  // namespace bm::helper
