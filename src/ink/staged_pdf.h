// The document under the ink, staged as a file for the helper program to
// draw pages from: "brindlemoor-under-{id}.pdf" in the process's private
// temporary folder, removed when the returned TempFile is dropped.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/private_temp.h"

namespace bm::ink {

// The id reduced to its ASCII letters, digits and "-", at most 64 of them.
std::string reduce_staging_id(std::string_view id);

// Writes the PDF (replacing a file of the same name); Io when it cannot be
// written. Callers stage under the document id, and under "text-{id}" when
// they read the document page's own text.
Result<TempFile> stage_pdf_under_ink(std::string_view id, std::span<const uint8_t> pdf);

}  // namespace bm::ink
