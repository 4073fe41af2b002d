// Poppler wants a file URI; relative paths are made absolute against the
// current directory first.
#include "helper/pdf_document.h"

#include <filesystem>

#include <fmt/format.h>

#include "helper/arguments.h"

namespace bm::helper {

Result<PdfPageHandle> open_pdf_page(std::string_view command, const std::string& path, const std::string& page_arg) {
  PdfPageHandle h;
  auto number = parse_whole_number(page_arg);
  if (!number || *number < 1) {
    return fail(AppError::msg(fmt::format("{}: page number must be 1 or more, got {}", command, page_arg)));
  }
  h.number = *number;

  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  gchar* uri = ec ? nullptr : g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  h.document.reset(uri ? poppler_document_new_from_file(uri, nullptr, &error) : nullptr);
  g_free(uri);
  if (error) g_error_free(error);
  if (!h.document) return fail(AppError::msg(fmt::format("{}: could not open {} as a PDF", command, path)));

  h.page_count = poppler_document_get_n_pages(h.document.get());
  if (h.number > h.page_count) {
    return fail(AppError::msg(
        fmt::format("{}: this PDF has {} pages, asked for {}", command, h.page_count, h.number)));
  }
  h.page.reset(poppler_document_get_page(h.document.get(), static_cast<int>(h.number - 1)));
  if (!h.page) return fail(AppError::msg(fmt::format("{}: page {} would not load", command, h.number)));

  poppler_page_get_crop_box(h.page.get(), &h.crop);
  if (h.crop.x2 - h.crop.x1 <= 0 || h.crop.y2 - h.crop.y1 <= 0) {
    return fail(AppError::msg(fmt::format("{}: page {} has an empty crop box", command, h.number)));
  }
  poppler_page_get_size(h.page.get(), &h.width, &h.height);
  return h;
}

}  // namespace bm::helper
