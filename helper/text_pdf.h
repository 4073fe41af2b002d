// The `text-pdf` subcommand: a note typeset as a small paged PDF (title,
// optional subtitle, labelled paragraphs, a footer with the page number).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "helper/entry.h"

namespace bm::helper {

struct TextPdfLine {
  std::optional<std::string> label;
  std::string text;
};

struct TextPdfRequest {
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<TextPdfLine> lines;
};

Result<TextPdfRequest> parse_text_pdf_request(std::string_view text);

// Page geometry in points, origin top-left as cairo draws.
inline constexpr double kPdfPageWidth = 447;
inline constexpr double kPdfPageHeight = 596;

int run_text_pdf(const Invocation& inv);

}  // namespace bm::helper
