// The `pdf-page` subcommand: one PDF page drawn on white into a PNG of a
// given pixel size, the crop box stretched to fill it.
#pragma once

#include "helper/entry.h"

namespace bm::helper {

int run_pdf_page(const Invocation& inv);

}  // namespace bm::helper
