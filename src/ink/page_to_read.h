// The picture the recogniser reads of a page that is a document's page and
// nothing more: the stored picture is drawn at the tablet's paper size, each
// axis scaled on its own, so a page of other proportions (a receipt, a
// slide, a strip) is stored squeezed, and a squeezed scan reads as nonsense.
// Such a page is drawn again from the PDF in its own proportions, with about
// as many pixels as the stored picture, for the recogniser alone; the stored
// picture stays as it is, and the boxes, fractions of the page, are the same
// on both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/app_error.h"
#include "core/helper_call.h"
#include "core/private_temp.h"

namespace bm::ink {

struct PixelSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size to draw a page of `page_size` points at so that it keeps its
// proportions and about the pixels of a stored picture of `stored` pixels,
// each side from 1 to 8000; none when the stored picture already has the
// page's proportions (within 1%), or a size is not positive.
std::optional<PixelSize> size_to_read(std::pair<double, double> page_size, PixelSize stored);

// Draws the PDF's page (from 1) at `size` through the helper program into a
// file of the private temporary folder, removed when the answer is dropped.
// The page's own answer that it cannot be drawn is Msg with the helper's
// message; the call's own failures are draw_pdf_page_via_helper's.
Result<TempFile> draw_page_to_read(const std::filesystem::path& helper, const std::filesystem::path& pdf,
                                   int64_t document_page, PixelSize size,
                                   std::chrono::milliseconds limit = kHelperAnswerLimit,
                                   const std::atomic<bool>* cancel = nullptr);

}  // namespace bm::ink
