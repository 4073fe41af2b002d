// The loop over a call's pages: the range argument, one opening of the PDF,
// and each page's reply line or its own error line.
#include "helper/pdf_range.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "helper/arguments.h"
#include "helper/reply.h"

namespace bm::helper {

namespace {

// Whether the argument is written as a range: a whole number, "-", and more.
bool written_as_range(std::string_view arg) {
  // The search starts at the second character, so a leading minus sign is not taken for the
  // separator: "-5" has no dash to find and is read as a single number.
  size_t dash = arg.find('-', 1);
  return dash != std::string_view::npos && parse_whole_number(arg.substr(0, dash)).has_value();
}

}  // namespace

std::optional<PageRange> parse_page_range(std::string_view arg) {
  size_t dash = arg.find('-', 1);
  if (!written_as_range(arg)) {
    auto n = parse_whole_number(arg);
    if (!n) return std::nullopt;
    // A single number is passed on unchecked, even 0 or below; run_over_pages refuses those
    // itself.
    return PageRange{*n, *n, false};
  }
  auto first = parse_whole_number(arg.substr(0, dash));
  auto last = parse_whole_number(arg.substr(dash + 1));
  if (!first || !last || *first < 1 || *last < *first) return std::nullopt;
  return PageRange{*first, *last, true};
}

int run_over_pages(std::string_view command, const std::string& path, const std::string& page_arg,
                   const PageBody& body, const std::function<bool()>& before_next) {
  auto range = parse_page_range(page_arg);
  if (!range || range->first < 1) {
    // "3-x" and "9-4" parse to nothing but still begin like a range, so they get the range
    // message; "0" and "abc" get the single-page one.
    if (!written_as_range(page_arg))
      return fail(fmt::format("{}: page number must be 1 or more, got {}", command, page_arg));
    return fail(fmt::format("{}: a page range runs from a page of 1 or more to one no smaller, got {}", command,
                            page_arg));
  }
  auto source = open_pdf_file(command, path);
  if (!source) return fail(source.error().message());
  auto first = open_pdf_page(command, *source, range->first);
  if (!first) return fail(first.error().message());
  // Only failing to open the first page ends a range with status 1. If its body fails, the range
  // writes an error line for that page and goes on.
  auto reply = body(*first);
  if (!range->is_range) {
    if (!reply) return fail(reply.error().message());
    write_raw_line(*reply);
    return 0;
  }
  auto answer = [&](int64_t number, Result<std::string> line) {
    if (line) {
      write_raw_line(*line);
      return;
    }
    Json error = Json::object();
    error["type"] = "error";
    error["page"] = number;
    error["message"] = line.error().message();
    write_line(error);
  };
  answer(range->first, std::move(reply));
  // For "3-40" in a 10-page PDF the loop stops after page 10.
  const int64_t last = std::min<int64_t>(range->last, (*source)->page_count);
  for (int64_t number = range->first + 1; number <= last; ++number) {
    if (before_next && !before_next()) break;
    auto page = open_pdf_page(command, *source, number);
    answer(number, page ? body(*page) : Result<std::string>(::bm::fail(page.error())));
    // A range reads forwards, so the pages before this one are done with.
    release_pages_before(**source, number);
  }
  return 0;
}

bool next_page_asked() {
  for (;;) {
    char c = 0;
    // One byte per read keeps whatever follows the newline in the pipe for the next call, so two
    // lines sent together still ask for two pages. An unfinished line at the end of input asks for
    // none.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
  }
}

}  // namespace bm::helper
