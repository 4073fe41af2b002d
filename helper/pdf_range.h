// The pages a pdf-page or pdf-text call answers: one page ("7"), or a range
// ("3-40") read page by page from one opening of the file, one reply line per
// page as each is done. A long PDF is thus opened once, not once per page,
// and its page tree walked once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "helper/pdf_document.h"

namespace bm::helper {

struct PageRange {
  int64_t first = 0;
  int64_t last = 0;
  bool is_range = false;  // written as "first-last"
};

// "first-last" (two whole numbers joined by "-", the first at least 1 and the
// last no smaller), or one whole number as the subcommands read it. Nothing
// when neither.
std::optional<PageRange> parse_page_range(std::string_view arg);

// One page's reply line (its JSON text), or why the page has none.
using PageBody = std::function<Result<std::string>(const PdfPageHandle& page)>;

// Runs `body` for the pages of `page_arg` and writes each reply line. One
// page answers as it always has: any failure is the one error line and
// status 1. A range checks its argument, the file and its first page the
// same way; it ends at the PDF's last page when it names more, and a later
// page that fails gives the line {"type":"error","page":n,"message":...} and
// the run goes on. `before_next`, when given, is asked before each page after
// the first; false ends the run there (status 0).
int run_over_pages(std::string_view command, const std::string& path, const std::string& page_arg,
                   const PageBody& body, const std::function<bool()>& before_next = {});

// Whether the caller asks for one more page: a line read from stdin (false
// at its end). pdf-page draws a range's pages only as they are asked for, so
// a drawing never runs further ahead of its reader than one page.
bool next_page_asked();

}  // namespace bm::helper
