// How much of a PDF page its pictures cover, for pdf-text: a scanned page
// whose text layer holds only a stamped page number or header is a picture
// with a few typed words on it, and its reader must know the picture is there.
#pragma once

#include "core/json.h"
#include "helper/pdf_document.h"

namespace bm::helper {

// The share of the crop box (0 to 1) that the page's pictures cover, each
// counted once where they overlap.
double picture_cover(const PdfPageHandle& page);

// The share of the page (0 to 1) that pdf-text's line boxes cover, each box
// cut to the page.
double text_cover(const Json& lines);

// A text layer that covers less of the page than this is thin: pdf-text
// then says how much of the page is picture ("pictureCover").
inline constexpr double kThinTextLayer = 0.2;

}  // namespace bm::helper
