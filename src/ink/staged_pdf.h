// The document under the ink, staged as a file for the helper program to
// draw pages from: "brindlemoor-under-{id}.pdf" in the process's private
// temporary folder, removed when the returned TempFile is dropped.
#pragma once

#include <filesystem>
#include <functional>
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

// The same with the bytes written by `fill` a piece at a time (a PDF
// unpacked from a bundle); its failure is the result.
Result<TempFile> stage_pdf_under_ink_with(std::string_view id, const std::function<Status(int fd)>& fill);

// The same with the bytes of a stored file, copied a piece at a time: a PDF
// of any size costs no more memory than one piece. Io when it cannot be read.
Result<TempFile> stage_pdf_file_under_ink(std::string_view id, const std::filesystem::path& pdf);

}  // namespace bm::ink
