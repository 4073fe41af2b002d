// The pdf-text reply reader. The helper may print diagnostics before its
// reply and an error line before a later answer, so every line is looked at
// and only the first answer counts.
#include "ink/pdf_text_reader.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/helper_reply.h"
#include "core/text.h"

namespace bm::ink {
namespace fs = std::filesystem;
namespace {

// Turns the helper's JSON reply into a PdfPageText. The one-shot call and PdfTextPages both end in
// page_text, which takes an optional field only when its type and value fit and otherwise leaves
// the default. A malformed field therefore costs that field alone, and a malformed line costs that
// line; the read as a whole fails only when the call fails or no answer came.
std::optional<float> finite_coordinate(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  auto v = json_to_f32(*it);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

std::optional<PrintedLine> printed_line(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  PrintedLine line;
  if (auto t = entry.find("text"); t != entry.end() && t->is_string()) line.text = t->get<std::string>();
  // The trimmed text serves this test only; the line keeps its own leading and trailing spaces.
  if (trim_ascii_space(line.text).empty()) return std::nullopt;
  auto x = finite_coordinate(entry, "x"), y = finite_coordinate(entry, "y");
  auto w = finite_coordinate(entry, "w"), h = finite_coordinate(entry, "h");
  // All four numbers are needed, since a box with one side missing could not be placed on the
  // page.
  if (!x || !y || !w || !h) return std::nullopt;
  line.x = *x;
  line.y = *y;
  line.w = *w;
  line.h = *h;
  return line;
}

PdfPageText page_text(const Json& reply) {
  PdfPageText out;
  // An unsigned count above INT64_MAX is capped, because converting it would turn it negative:
  // 2^63 would come out as -2^63.
  if (auto p = reply.find("pages"); p != reply.end() && p->is_number_integer())
    out.pages = p->is_number_unsigned() && p->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                    ? INT64_MAX
                    : p->get<int64_t>();
  if (auto cover = finite_coordinate(reply, "pictureCover")) out.picture_cover = std::clamp(*cover, 0.0f, 1.0f);
  auto whole = reply.find("characters"), read = reply.find("charactersRead");
  // The two counts only mean something as a pair, so one without the other is ignored.
  if (whole != reply.end() && read != reply.end() && whole->is_number_integer() && read->is_number_integer())
    out.characters_read = std::pair{whole->get<int64_t>(), read->get<int64_t>()};
  auto width = reply.find("pageWidth"), height = reply.find("pageHeight");
  if (width != reply.end() && height != reply.end() && width->is_number() && height->is_number()) {
    const double w = width->get<double>(), h = height->get<double>();
    // Zero and negative sides are refused here, so whoever divides width by height gets a usable
    // ratio.
    if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) out.page_size = std::pair{w, h};
  }
  if (auto lines = reply.find("lines"); lines != reply.end() && lines->is_array())
    for (const Json& entry : *lines)
      if (auto line = printed_line(entry)) out.lines.push_back(std::move(*line));
  return out;
}

// The helper ended, or went past the page, without a word on it.
AppError no_text_from(int64_t page_no, const fs::path& pdf) {
  return AppError::msg(fmt::format("the sidecar read no text from page {} of {}", page_no, pdf.string()));
}

}  // namespace

Result<PdfPageText> read_pdf_text_output(std::string_view stdout_bytes, int64_t page_no, const fs::path& pdf) {
  HelperReply reply = read_helper_reply(stdout_bytes, "pdf-text");
  // The answer is tested before the error, so an error line printed ahead of a good answer does
  // not fail the page.
  if (reply.answer) return page_text(*reply.answer);
  return fail(reply.error ? AppError::msg(*reply.error) : no_text_from(page_no, pdf));
}

PdfTextPages::PdfTextPages(const fs::path& helper, const fs::path& pdf, int64_t last_page,
                           std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
    : pdf_(pdf),
      run_(
          helper, "pdf-text",
          [pdf, last_page](int64_t first) {
            // The path is captured by value because the callable is handed to run_ and must not
            // lean on the constructor's arguments. The max keeps the range from running backwards:
            // with last_page 5, a start at 7 asks for "7-7", not "7-5".
            return std::vector<std::string>{"pdf-text", pdf.string(),
                                            fmt::format("{}-{}", first, std::max(first, last_page))};
          },
          false, limit, cancel) {}

Result<PdfPageText> PdfTextPages::page(int64_t page_no) {
  BM_TRY(PageReply reply, run_.page(page_no));
  if (reply.answer) return page_text(*reply.answer);
  return fail(reply.error ? AppError::msg(*reply.error) : no_text_from(page_no, pdf_));
}

Result<PdfPageText> read_pdf_text_pages(const fs::path& helper, const fs::path& pdf, int64_t page_no,
                                        std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  // Asks for a single page number rather than a range, with the reply's size bounded by
  // kMaxPageTextReply.
  BM_TRY(ChildOutput run, run_helper_call(helper, {"pdf-text", pdf.string(), std::to_string(page_no)}, {}, limit,
                                          HelperStderr::Drop, cancel, kMaxPageTextReply));
  return read_pdf_text_output(run.stdout_text, page_no, pdf);
}

}  // namespace bm::ink
