// Typesetting with cairo's PDF surface and pango. Pango has no paragraph
// spacing of its own, so each paragraph is laid out on its own and its lines
// are placed one by one, breaking to a new page when the next line would leave
// the text frame. DejaVu Serif and DejaVu Sans Mono stand in for the serif and
// monospaced faces of the design; what they lack (Chinese, Korean, most
// scripts) comes from the Noto families and emoji from Symbola through
// fontconfig's fallback, and a character no usable font has fails the
// command rather than printing as a box.
#include "helper/text_pdf.h"

#include <cstring>
#include <memory>
#include <optional>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json.h"
#include "core/utf8.h"
#include "helper/output_file.h"
#include "helper/reply.h"

namespace bm::helper {
namespace {

struct Style {
  const char* family;
  bool bold;
  double size;
  double grey;
  double space_after;
  double space_before;
};

constexpr Style kTitle{"DejaVu Serif", true, 17, 0, 4, 0};
constexpr Style kSubtitle{"DejaVu Sans Mono", false, 8, 0.35, 14, 0};
constexpr Style kLabel{"DejaVu Sans Mono", false, 8, 0.35, 1, 6};
constexpr Style kParagraph{"DejaVu Serif", false, 11.5, 0, 4, 0};
constexpr Style kFooter{"DejaVu Sans Mono", false, 7, 0.55, 0, 0};
constexpr double kLineHeightMultiple = 1.25;

// The text frame: 34 points left, right and top, 154 at the bottom.
constexpr double kFrameX = 34;
constexpr double kFrameTop = 34;
constexpr double kFrameWidth = 379;
constexpr double kFrameBottom = kPdfPageHeight - 154;
constexpr double kFooterBaseline = kPdfPageHeight - 16;

struct Piece {
  std::string text;
  const Style* style;
};

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using FontDesc = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using FontOptions = std::unique_ptr<cairo_font_options_t, Deleter<cairo_font_options_t, cairo_font_options_destroy>>;
using LayoutIter = std::unique_ptr<PangoLayoutIter, Deleter<PangoLayoutIter, pango_layout_iter_free>>;
void unref(void* p) { g_object_unref(p); }
template <typename T>
using GObj = std::unique_ptr<T, Deleter<void, unref>>;

// Where cairo's PDF stream goes: every write checked, the first failure kept.
struct PdfSink {
  int fd;
  int64_t bytes = 0;
  int error = 0;
};

cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<PdfSink*>(closure);
  if (sink->error == 0) sink->error = write_all(sink->fd, data, length);
  if (sink->error != 0) return CAIRO_STATUS_WRITE_ERROR;
  sink->bytes += length;
  return CAIRO_STATUS_SUCCESS;
}

std::vector<Piece> styled_pieces(const TextPdfRequest& req) {
  std::vector<Piece> pieces;
  pieces.push_back({req.title, &kTitle});
  if (req.subtitle && !req.subtitle->empty()) pieces.push_back({*req.subtitle, &kSubtitle});
  for (const TextPdfLine& line : req.lines) {
    if (line.label && !line.label->empty()) pieces.push_back({*line.label, &kLabel});
    pieces.push_back({line.text, &kParagraph});
  }
  return pieces;
}

// A piece's text split at paragraph separators; each part is a paragraph with
// the piece's style, as a text system would treat them.
std::vector<std::string> paragraphs_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(std::exchange(cur, {}));
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {  // U+2029
      out.push_back(std::exchange(cur, {}));
      i += 2;
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Pango finds where to break a word too long for a line by trying break after
// break, which takes minutes for a word of a few hundred thousand characters.
// A word longer than any line could hold gets a zero-width break opportunity
// every few characters instead, so it wraps the way character wrapping would
// wrap it, with the work of ordinary word wrapping. Breaks never fall inside
// a character as the reader sees it (before a combining mark or a joiner).
constexpr int32_t kLongWord = 512;   // code points; a line holds under 150
constexpr int32_t kWordPiece = 8;

bool joins_previous(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK)) {
    case U_GCB_EXTEND:
    case U_GCB_ZWJ:
    case U_GCB_SPACING_MARK:
    case U_GCB_V:
    case U_GCB_T:
    case U_GCB_REGIONAL_INDICATOR:
      return true;
    default:
      return false;
  }
}

std::string break_long_words(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  // Where each run of non-blank code points starts, and how long it is.
  auto run_length = [&](int32_t from) {
    int32_t n = 0;
    for (int32_t i = from; i < len;) {
      UChar32 c;
      U8_NEXT(p, i, len, c);
      if (u_isUWhiteSpace(c)) break;
      ++n;
    }
    return n;
  };
  std::string out;
  int32_t run_left = 0, since_break = 0;
  bool long_run = false;
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (u_isUWhiteSpace(c)) {
      long_run = false;
      run_left = 0;
    } else if (run_left == 0) {
      run_left = run_length(start);
      long_run = run_left > kLongWord;
      since_break = 0;
    }
    if (long_run && since_break >= kWordPiece && !joins_previous(c)) {
      out.append("\u200B");
      since_break = 0;
    }
    out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (run_left > 0) --run_left;
    ++since_break;
  }
  return out;
}

// The most one layout is given, in bytes; a page holds about 3,000.
constexpr std::size_t kWindowBytes = 16 * 1024;

// Why a line's text would not be drawn as written.
struct ShapingFault {
  // A character no installed font has, which pango would draw as a box with
  // its code in hex; none when a run holds characters but no glyph at all.
  std::optional<gunichar> missing;
};

// Every character of the line has glyphs of a font that holds it.
std::optional<ShapingFault> shaping_fault(PangoLayoutLine* line) {
  for (GSList* run = line->runs; run; run = run->next) {
    auto* glyph_item = static_cast<PangoGlyphItem*>(run->data);
    if (glyph_item->item->num_chars > 0 && glyph_item->glyphs->num_glyphs == 0) return ShapingFault{};
    for (int i = 0; i < glyph_item->glyphs->num_glyphs; ++i) {
      PangoGlyph glyph = glyph_item->glyphs->glyphs[i].glyph;
      if (glyph & PANGO_GLYPH_UNKNOWN_FLAG) return ShapingFault{glyph & ~PANGO_GLYPH_UNKNOWN_FLAG};
    }
  }
  return std::nullopt;
}

FontDesc font_for(const Style& style) {
  FontDesc desc(pango_font_description_new());
  pango_font_description_set_family(desc.get(), style.family);
  pango_font_description_set_weight(desc.get(), style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(desc.get(), style.size * PANGO_SCALE);
  return desc;
}

// The fonts the typesetter may choose from: every installed font but the
// colour ones. Cairo's PDF surface here (1.16) cannot draw colour glyphs and
// leaves them out without a word, so an emoji would vanish from the note;
// without colour fonts, fallback finds an outline font that has the
// character (Symbola for emoji and flags' letters), or none, which the
// typesetter then reports.
GObj<PangoFontMap> outline_font_map() {
  GObj<PangoFontMap> map(pango_cairo_font_map_new());
  if (!PANGO_IS_FC_FONT_MAP(map.get())) return map;
  FcConfig* config = FcInitLoadConfig();
  if (!config) return map;
  static constexpr char kNoColourFonts[] =
      "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig><selectfont><rejectfont>"
      "<pattern><patelt name=\"color\"><bool>true</bool></patelt></pattern>"
      "</rejectfont></selectfont></fontconfig>";
  if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kNoColourFonts), FcTrue) &&
      FcConfigBuildFonts(config)) {
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map.get()), config);  // takes its own reference
  }
  FcConfigDestroy(config);
  return map;
}

class Typesetter {
 public:
  Typesetter(cairo_t* cr) : cr_(cr), fonts_(outline_font_map()), context_(pango_font_map_create_context(fonts_.get())) {
    pango_cairo_update_context(cr, context_.get());
    // Unhinted metrics: the layout is the same at every scale a reader shows.
    FontOptions options(cairo_font_options_create());
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context_.get(), options.get());
  }

  // The number of pages, or an error naming the paragraph that could not be
  // typeset whole.
  Result<int> run(const std::vector<Piece>& pieces) {
    start_page();
    int paragraph = 0;
    for (const Piece& piece : pieces) {
      for (const std::string& para : paragraphs_of(piece.text)) {
        ++paragraph;
        if (auto fault = place_paragraph(para, *piece.style)) {
          // A box instead of a character reads as nothing: the note would
          // arrive with words lost and no one told.
          if (fault->missing) {
            return fail(AppError::msg(fmt::format(
                "text-pdf: paragraph {} holds a character no installed font can draw (U+{:04X})", paragraph,
                static_cast<uint32_t>(*fault->missing))));
          }
          return fail(AppError::msg(fmt::format(
              "text-pdf: paragraph {} ({} bytes) could not be typeset whole", paragraph, para.size())));
        }
      }
    }
    finish_page();
    return page_;
  }

 private:
  GObj<PangoLayout> layout_for(std::string_view text, const Style& style, bool wrap) {
    GObj<PangoLayout> layout(pango_layout_new(context_.get()));
    FontDesc font = font_for(style);
    pango_layout_set_font_description(layout.get(), font.get());
    if (wrap) {
      pango_layout_set_width(layout.get(), static_cast<int>(kFrameWidth * PANGO_SCALE));
      pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
      pango_layout_set_line_spacing(layout.get(), static_cast<float>(kLineHeightMultiple));
    }
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
  }

  // Places one paragraph a window at a time. Pango shapes a paragraph of a
  // few hundred thousand characters into nothing (one line of width 0, which
  // drew a dozen words), so no layout is given more than kWindowBytes. Every
  // line of a window but its last is placed; the last, which the window's end
  // may have cut short, starts the next window. Lines break greedily, so a
  // line laid out from its own start breaks where it would have in the whole.
  // A fault when the lines pango made do not hold every character of the
  // text, or hold one no font has.
  std::optional<ShapingFault> place_paragraph(const std::string& raw, const Style& style) {
    const std::string text = break_long_words(raw);
    std::size_t from = 0;
    std::size_t window = kWindowBytes;
    bool first = true;
    for (;;) {
      // A window ends on a character boundary, or at the text's end.
      const std::size_t end = from + utf8_cut(std::string_view(text).substr(from), window).size();
      const bool last_window = end == text.size();
      GObj<PangoLayout> layout = layout_for(std::string_view(text).substr(from, end - from), style, true);
      const int count = pango_layout_get_line_count(layout.get());
      if (!last_window && count < 2) {
        window *= 2;  // one line longer than the window: a very long cluster
        continue;
      }
      LayoutIter iter(pango_layout_get_iter(layout.get()));
      int expected_start = 0;
      for (int index = 0;; ++index) {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter.get());
        if (line->start_index != expected_start) return ShapingFault{};
        if (auto fault = shaping_fault(line)) return fault;
        if (!last_window && index == count - 1) {
          from += static_cast<std::size_t>(line->start_index);
          break;
        }
        place_line(iter.get(), style, std::exchange(first, false));
        expected_start += line->length;
        if (!pango_layout_iter_next_line(iter.get())) break;
      }
      if (last_window) {
        if (static_cast<std::size_t>(expected_start) != end - from) return ShapingFault{};
        break;
      }
    }
    cursor_ += style.space_after;
    return std::nullopt;
  }

  void place_line(PangoLayoutIter* iter, const Style& style, bool first) {
    int y0 = 0, y1 = 0;
    pango_layout_iter_get_line_yrange(iter, &y0, &y1);
    double height = static_cast<double>(y1 - y0) / PANGO_SCALE;
    double to_baseline = static_cast<double>(pango_layout_iter_get_baseline(iter) - y0) / PANGO_SCALE;
    double before = first && lines_on_page_ > 0 ? style.space_before : 0;
    if (lines_on_page_ > 0 && cursor_ + before + height > kFrameBottom) {
      finish_page();
      start_page();
      before = 0;
    }
    cursor_ += before;
    cairo_set_source_rgb(cr_, style.grey, style.grey, style.grey);
    cairo_move_to(cr_, kFrameX, cursor_ + to_baseline);
    pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(iter));
    cursor_ += height;
    ++lines_on_page_;
  }

  void start_page() {
    ++page_;
    cursor_ = kFrameTop;
    lines_on_page_ = 0;
  }

  void finish_page() {
    std::string footer = fmt::format("Brindlemoor \u00B7 {}", page_);
    GObj<PangoLayout> layout = layout_for(footer, kFooter, false);
    cairo_set_source_rgb(cr_, kFooter.grey, kFooter.grey, kFooter.grey);
    cairo_move_to(cr_, kFrameX, kFooterBaseline);
    pango_cairo_show_layout_line(cr_, pango_layout_get_line_readonly(layout.get(), 0));
    cairo_show_page(cr_);
  }

  cairo_t* cr_;
  GObj<PangoFontMap> fonts_;
  GObj<PangoContext> context_;
  int page_ = 0;
  int lines_on_page_ = 0;
  double cursor_ = 0;
};

Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(AppError::json(key));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<TextPdfRequest> parse_text_pdf_request(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return fail(AppError::json("the request is not an object"));
  TextPdfRequest req;
  auto title = v.find("title");
  if (title == v.end() || !title->is_string()) return fail(AppError::json("title"));
  req.title = title->get<std::string>();
  auto subtitle = optional_text(v, "subtitle");
  if (!subtitle) return fail(subtitle.error());
  req.subtitle = *subtitle;
  auto lines = v.find("lines");
  if (lines == v.end() || !lines->is_array()) return fail(AppError::json("lines"));
  for (const Json& item : *lines) {
    if (!item.is_object()) return fail(AppError::json("line"));
    TextPdfLine line;
    auto label = optional_text(item, "label");
    if (!label) return fail(label.error());
    line.label = *label;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) return fail(AppError::json("text"));
    line.text = t->get<std::string>();
    req.lines.push_back(std::move(line));
  }
  return req;
}

int run_text_pdf(const Invocation& inv) {
  if (inv.args.empty()) return fail("usage: text-pdf <out.pdf>");
  const std::string& path = inv.args[0];
  auto req = parse_text_pdf_request(read_all_stdin());
  if (!req) return fail("could not parse the request on stdin");

  // Written beside the target and renamed over it once complete: a failed
  // write (a full disk) fails the command and leaves no file.
  auto file = OutputFile::create(path, shared_file_mode());
  if (!file) return fail(file_error(fmt::format("cannot write {}", path), file.error()));
  PdfSink sink{file->fd()};
  CairoSurface surface(cairo_pdf_surface_create_for_stream(write_to_file, &sink, kPdfPageWidth, kPdfPageHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail("cannot create a PDF context");
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, req->title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Brindlemoor");
  Cairo cr(cairo_create(surface.get()));

  auto typeset = Typesetter(cr.get()).run(styled_pieces(*req));
  if (!typeset) return fail(typeset.error().message());  // the output file is dropped
  const int pages = *typeset;
  cairo_status_t drawn = cairo_status(cr.get());
  cr.reset();
  cairo_surface_finish(surface.get());
  cairo_status_t status = cairo_surface_status(surface.get());
  surface.reset();
  if (sink.error != 0) return fail(fmt::format("writing {} failed: {}", path, std::strerror(sink.error)));
  if (drawn != CAIRO_STATUS_SUCCESS || status != CAIRO_STATUS_SUCCESS) {
    return fail(fmt::format("writing {} failed: {}", path,
                            cairo_status_to_string(drawn != CAIRO_STATUS_SUCCESS ? drawn : status)));
  }
  if (auto done = file->commit(); !done) return fail(fmt::format("writing {} failed: {}", path, done.error().text()));
  long long bytes = sink.bytes;
  Json done = Json::object();
  done["type"] = "done";
  done["pages"] = pages < 1 ? 1 : pages;
  done["bytes"] = bytes;
  write_line(done);
  return 0;
}

}  // namespace bm::helper
