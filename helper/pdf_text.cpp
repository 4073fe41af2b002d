// pdf-text: poppler's page text and its per-character layout rectangles, on
// the page as it is shown, are walked together; a line ends at a line break,
// where the text turns to another direction, or where the next placed
// character sits on another level of the line's own direction (its middle
// across the baseline more than half the taller extent away from the
// line's). Poppler gives right-to-left text in the order it is drawn on the
// line; each line is put back into the order it is written in (inverse bidi
// reordering), so its words read as typed and keep their blanks.
#include "helper/pdf_text.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "helper/bounded_child.h"
#include "helper/output_file.h"
#include "helper/pdf_document.h"
#include "helper/pdf_picture_cover.h"
#include "helper/pdf_range.h"
#include "helper/reply.h"
#include "helper/text_units.h"

namespace bm::helper {
namespace {

struct Rect {
  double x0, y0, x1, y1;  // y grows downwards
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

// Which way a page's text mostly runs, by its letters' own direction.
enum class Direction { LeftToRight, RightToLeft };

bool is_right_to_left(UChar32 c) {
  UCharDirection d = u_charDirection(c);
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

Direction page_direction(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int64_t left = 0, right = 0;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) continue;
    if (is_right_to_left(c))
      ++right;
    else if (u_charDirection(c) == U_LEFT_TO_RIGHT)
      ++left;
  }
  return right > left ? Direction::RightToLeft : Direction::LeftToRight;
}

// A line drawn in visual order (along its direction) in the order it is
// written. Lines without right-to-left letters are left as they are. The
// line's own direction is that of the letters at both its ends when they
// agree (a written line begins at one end, and a run of the other direction
// sits inside it); where they differ, the page's.
std::string reading_order(std::string_view drawn, Direction page) {
  const auto* p = reinterpret_cast<const uint8_t*>(drawn.data());
  const auto len = static_cast<int32_t>(drawn.size());
  bool any_rtl = false;
  std::optional<bool> first_rtl, last_rtl;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) continue;
    const bool rtl = is_right_to_left(c);
    if (!rtl && u_charDirection(c) != U_LEFT_TO_RIGHT) continue;
    any_rtl = any_rtl || rtl;
    if (!first_rtl) first_rtl = rtl;
    last_rtl = rtl;
  }
  if (!any_rtl) return std::string(drawn);
  const bool line_rtl = *first_rtl == *last_rtl ? *first_rtl : page == Direction::RightToLeft;

  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(drawn.data(), len));
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_open();
  if (!bidi) return std::string(drawn);
  // The reordering that turns written text into drawn text, run on drawn
  // text, undoes it: right-to-left runs turn round, numbers inside them keep
  // their digits' order.
  ubidi_setReorderingMode(bidi, UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  const UBiDiLevel level = line_rtl ? 1 : 0;
  ubidi_setPara(bidi, in.getBuffer(), in.length(), level, nullptr, &status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString written;
    const int32_t cap = in.length() + 8;
    UChar* buf = written.getBuffer(cap);
    const int32_t n = ubidi_writeReordered(bidi, buf, cap, UBIDI_REMOVE_BIDI_CONTROLS, &status);
    written.releaseBuffer(U_SUCCESS(status) ? n : 0);
    if (U_SUCCESS(status)) written.toUTF8String(out);
  }
  ubidi_close(bidi);
  return U_SUCCESS(status) ? out : std::string(drawn);
}

class LineCollector {
 public:
  LineCollector(double width, double height, Direction direction)
      : width_(width), height_(height), direction_(direction) {}

  void line_break() { flush(); }

  void add(std::string_view ch, const PopplerRectangle& r, int turn) {
    Rect b{r.x1, r.y1, r.x2, r.y2};
    if (b.width() <= 0 || b.height() <= 0) {
      text_.append(ch);
      return;
    }
    if (rect_ && turn % 2 != turn_ % 2) flush();
    if (!rect_) {
      rect_ = b;
      turn_ = turn;
    } else if (same_level(b)) {
      rect_ = Rect{std::min(rect_->x0, b.x0), std::min(rect_->y0, b.y0), std::max(rect_->x1, b.x1),
                   std::max(rect_->y1, b.y1)};
    } else {
      flush();
      rect_ = b;
      turn_ = turn;
    }
    text_.append(ch);
  }

  void flush() {
    std::string_view trimmed = trim_white_space(text_);
    if (rect_ && !trimmed.empty()) {
      Json line = Json::object();
      line["text"] = reading_order(trimmed, direction_);
      line["x"] = json_f64(rect_->x0 / width_);
      line["y"] = json_f64(rect_->y0 / height_);
      line["w"] = json_f64(rect_->width() / width_);
      line["h"] = json_f64(rect_->height() / height_);
      lines_.push_back(std::move(line));
    }
    text_.clear();
    rect_.reset();
  }

  Json take() { return std::move(lines_); }

 private:
  // Whether `b` sits on the current line: the middles across the line's
  // direction (vertical for upright text, horizontal for sideways text) lie
  // within half the larger extent across it.
  bool same_level(const Rect& b) const {
    const bool sideways = turn_ % 2 != 0;
    const double mid_b = sideways ? (b.x0 + b.x1) / 2 : (b.y0 + b.y1) / 2;
    const double mid_line = sideways ? (rect_->x0 + rect_->x1) / 2 : (rect_->y0 + rect_->y1) / 2;
    const double extent = sideways ? std::max(b.width(), rect_->width()) : std::max(b.height(), rect_->height());
    return std::abs(mid_b - mid_line) <= extent / 2;
  }

  double width_, height_;
  Direction direction_;
  std::string text_;
  std::optional<Rect> rect_;
  int turn_ = 0;
  Json lines_ = Json::array();
};

}  // namespace

Json pdf_text_lines(std::string_view text, const PopplerRectangle* rects, std::size_t rect_count, double page_width,
                    double page_height, const int* turns) {
  LineCollector lines(page_width, page_height, page_direction(text));
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  std::size_t index = 0;
  for (int32_t i = 0; i < len && index < rect_count; ++index) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c == '\n' || c == '\r') {
      lines.line_break();
      continue;
    }
    lines.add(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)), rects[index],
              turns ? turns[index] : 0);
  }
  lines.flush();
  return lines.take();
}

Json pdf_page_text_lines(const PdfPageHandle& page) {
  const PdfTextPlan plan = plan_page_text(page);
  std::vector<Json> parts(plan.parts, Json::array());
  read_page_text(page, plan, [&](std::size_t index, PdfPageText&& part) {
    for (Json& line : pdf_text_lines(part.text, part.rects.data(), part.rects.size(), part.width, part.height,
                                     part.turns.data()))
      parts[index].push_back(std::move(line));
  });
  Json lines = Json::array();
  for (Json& p : parts)
    for (Json& line : p) lines.push_back(std::move(line));
  return lines;
}

namespace {

// The longest reply line a page may have; the reader takes no longer one. A
// page of the most characters read on short lines (a word a line, some 120
// bytes of reply a word) fits; one whose lines would go past it is read from
// its top as far as they fit, and the reply says how much was read.
constexpr std::size_t kMaxReplyText = 256u << 20;
// What reading a dense page's text may take above what the helper holds when
// it starts on the page: the words of the bands waiting for their layout,
// one band's layout, and the lines made so far.
constexpr int64_t kTextAllowance = (384ll << 20) + static_cast<int64_t>(kMaxReplyText);
// Room in the reply for what is not its lines.
constexpr std::size_t kReplyHead = 4096;

// The parts of a page's lines kept in its reply: those from its top that fit
// in the reply, however they come in. A part past the room is let go at
// once, so what is held never grows much past it.
class ReplyParts {
 public:
  ReplyParts(std::size_t parts, std::size_t room) : parts_(parts), cut_(parts), room_(room) {}

  // Where a part's next line goes; null once the part is past the cut.
  std::string* part(std::size_t index) { return index < cut_ ? &parts_[index] : nullptr; }
  // After lines were added to a part: lets go of the last parts until the
  // rest fit.
  void added(std::size_t bytes) {
    held_ += bytes;
    while (held_ > room_ && cut_ > 0) {
      --cut_;
      held_ -= parts_[cut_].size();
      std::string().swap(parts_[cut_]);
    }
  }
  std::size_t cut() const { return cut_; }
  const std::vector<std::string>& kept() const { return parts_; }

 private:
  std::vector<std::string> parts_;
  std::size_t cut_;
  std::size_t room_;
  std::size_t held_ = 0;
};

// The reply line of a page, its lines written as each part is read, so a
// dense page never holds all its lines as JSON values at once.
std::string page_reply(const PdfPageHandle& page, const PdfTextPlan& plan) {
  ReplyParts parts(plan.parts, kMaxReplyText - kReplyHead);
  double cover = 0;
  bool any = false;
  read_page_text(page, plan, [&](std::size_t index, PdfPageText&& part) {
    std::string* out = parts.part(index);
    if (!out) return;
    Json lines = pdf_text_lines(part.text, part.rects.data(), part.rects.size(), part.width, part.height,
                                part.turns.data());
    cover += text_cover(lines);
    const std::size_t before = out->size();
    for (const Json& line : lines) {
      if (!out->empty()) *out += ',';
      *out += json_text(line);
      any = true;
    }
    parts.added(out->size() - before);
  });
  // The characters of the parts let go are not read.
  int64_t read = plan.read;
  for (std::size_t i = parts.cut(); i < plan.part_characters.size(); ++i) read -= plan.part_characters[i];
  Json head = Json::object();
  head["type"] = "pdf-text";
  head["page"] = page.number;
  head["pages"] = page.page_count;
  // The page's size as shown, in points: its proportions, for a reader that
  // draws its picture again to recognise it.
  head["pageWidth"] = json_f64(page.shown_width());
  head["pageHeight"] = json_f64(page.shown_height());
  // A thin text layer may sit on a scan (a stamped page number above a
  // scanned body): the reader is told how much of the page is picture.
  if (any && cover < kThinTextLayer) head["pictureCover"] = json_f64(picture_cover(page));
  if (read < plan.characters) {
    head["characters"] = plan.characters;
    head["charactersRead"] = read;
  }
  std::string reply = json_text(head);
  reply.pop_back();  // the closing brace
  reply += R"(,"lines":[)";
  bool first = true;
  for (const std::string& p : parts.kept()) {
    if (p.empty()) continue;
    if (!first) reply += ',';
    reply += p;
    first = false;
  }
  reply += "]}";
  return reply;
}

std::string too_dense(const PdfPageHandle& page, int64_t characters) {
  return fmt::format("pdf-text: page {} holds too much text to read ({} characters; it needs more memory than a "
                     "page may take)",
                     page.number, characters);
}

}  // namespace

int run_pdf_text(const Invocation& inv) {
  const auto& args = inv.args;
  if (args.size() < 2) return fail("usage: pdf-text <pdf-path> <page-number>");
  return run_over_pages("pdf-text", args[0], args[1], [](const PdfPageHandle& page) -> Result<std::string> {
    const PdfTextPlan plan = plan_page_text(page);
    // A page read whole is small; one read in parts is read in a child under
    // a memory bound, so that no page's text can take the helper down.
    if (!plan.bands) return page_reply(page, plan);
    BoundedRun run = run_bounded(kTextAllowance, kMaxReplyText, [&](int fd) {
      const std::string reply = page_reply(page, plan);
      return write_all(fd, reply.data(), reply.size()) == 0 ? 0 : 2;
    });
    if (run.end == BoundedRun::End::Done) return std::move(run.output);
    if (run.end == BoundedRun::End::Failed) return fail(AppError::msg(run.output));
    return fail(AppError::msg(too_dense(page, plan.characters)));
  });
}

}  // namespace bm::helper
