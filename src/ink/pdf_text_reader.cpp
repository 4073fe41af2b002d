// The pdf-text reply reader. The helper may print diagnostics before its
// reply and an error line before a later answer, so every line is looked at
// and only the first answer counts.
#include "ink/pdf_text_reader.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"

namespace bm::ink {
namespace fs = std::filesystem;
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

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
  if (trim(line.text).empty()) return std::nullopt;
  auto x = finite_coordinate(entry, "x"), y = finite_coordinate(entry, "y");
  auto w = finite_coordinate(entry, "w"), h = finite_coordinate(entry, "h");
  if (!x || !y || !w || !h) return std::nullopt;
  line.x = *x;
  line.y = *y;
  line.w = *w;
  line.h = *h;
  return line;
}

PdfPageText page_text(const Json& reply) {
  PdfPageText out;
  if (auto p = reply.find("pages"); p != reply.end() && p->is_number_integer())
    out.pages = p->is_number_unsigned() && p->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                    ? INT64_MAX
                    : p->get<int64_t>();
  if (auto lines = reply.find("lines"); lines != reply.end() && lines->is_array())
    for (const Json& entry : *lines)
      if (auto line = printed_line(entry)) out.lines.push_back(std::move(*line));
  return out;
}

}  // namespace

Result<PdfPageText> read_pdf_text_output(std::string_view stdout_bytes, int64_t page_no, const fs::path& pdf) {
  const std::string text = utf8_replacing_invalid(stdout_bytes);
  std::optional<std::string> error;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto v = parse_json_strict(line, JsonReadOptions{.all_duplicates_keep_last = true});
    if (!v || !v->is_object()) continue;
    auto type = v->find("type");
    if (type == v->end() || !type->is_string()) continue;
    if (*type == "pdf-text") return page_text(*v);
    if (*type == "error")
      if (auto m = v->find("message"); m != v->end() && m->is_string()) error = m->get<std::string>();
  }
  return fail(AppError::msg(error ? *error
                                  : fmt::format("the sidecar read no text from page {} of {}", page_no, pdf.string())));
}

Result<PdfPageText> read_pdf_text_pages(const fs::path& helper, const fs::path& pdf, int64_t page_no,
                                        std::chrono::milliseconds limit) {
  BM_TRY(ChildOutput run, run_helper_call(helper, {"pdf-text", pdf.string(), std::to_string(page_no)}, {}, limit));
  return read_pdf_text_output(run.stdout_text, page_no, pdf);
}

}  // namespace bm::ink
