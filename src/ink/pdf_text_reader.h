// The printed text of one page of a PDF, read by the helper program's
// "pdf-text" subcommand under the helper watchdog: the lines with their unit
// boxes (origin top left) and the PDF's page count as the helper states it.
// The ink job places handwriting against these lines; drawing a PDF as pages
// uses the page count alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/helper_call.h"
#include "ink/helper_page_run.h"

namespace bm::ink {

struct PrintedLine {
  std::string text;  // as the helper wrote it
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PrintedLine&) const = default;
};

struct PdfPageText {
  std::vector<PrintedLine> lines;  // in reply order
  int64_t pages = 0;               // 0 when the reply does not say
  // The share of the page its pictures cover (0 to 1), which the helper
  // gives when the text layer covers only a small part of the page.
  std::optional<float> picture_cover;
  // A page of more text than the helper reads at most: how many characters
  // it holds and how many of them (from its top) were read. None: all.
  std::optional<std::pair<int64_t, int64_t>> characters_read;
  // The page's width and height as shown, in points, when the reply says.
  std::optional<std::pair<double, double>> page_size;
  bool operator==(const PdfPageText&) const = default;
};

// Runs "pdf-text <pdf> <page>" (pages count from 1) and reads its reply. Io
// when the helper cannot be started; the watchdog's message when it does not
// finish within `limit`; Cancelled once `cancel` is set (the helper killed);
// otherwise as read_pdf_text_output.
Result<PdfPageText> read_pdf_text_pages(const std::filesystem::path& helper, const std::filesystem::path& pdf,
                                        int64_t page_no, std::chrono::milliseconds limit = kHelperAnswerLimit,
                                        const std::atomic<bool>* cancel = nullptr);

// The printed text of the pages of one PDF, read by one helper run over a
// range of its pages as they are asked for (see HelperPageRun), up to
// `last_page` at most. Each page's answer is read_pdf_text_pages's for it.
class PdfTextPages {
 public:
  PdfTextPages(const std::filesystem::path& helper, const std::filesystem::path& pdf, int64_t last_page,
               std::chrono::milliseconds limit = kHelperAnswerLimit, const std::atomic<bool>* cancel = nullptr);
  Result<PdfPageText> page(int64_t page_no);

 private:
  std::filesystem::path pdf_;
  HelperPageRun run_;
};

// Reads the helper's standard output: lines that are not JSON objects with a
// text "type" are skipped; the first "pdf-text" line is the answer (an entry
// without a finite x, y, w and h, or whose text is blank, is dropped). With
// none, Msg with the last error line's message, else "the sidecar read no
// text from page {} of {}".
Result<PdfPageText> read_pdf_text_output(std::string_view stdout_bytes, int64_t page_no,
                                         const std::filesystem::path& pdf);

}  // namespace bm::ink
