// Poppler's core classes for what its glib interface cannot do: text that
// goes beyond the crop box (glib's text page is cut at the crop box) and
// that a dense page has past poppler's bound on tiny characters, and a pass
// over the page's content and annotations that reads image sizes without
// decoding them. The file is opened once, checked to be a regular file, and
// reached by its descriptor.
#include "helper/pdf_document.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include <Annot.h>
#include <Gfx.h>
#include <GlobalParams.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Page.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "helper/arguments.h"
#include "helper/output_file.h"

namespace bm::helper {
namespace {

// Words of two of poppler's lines nearer than this share of the font size
// touch (a superscript, a letter set in another face) and take no blank.
constexpr double kTouchingGap = 0.1;

PdfBox to_box(const PDFRectangle* r) { return PdfBox{r->x1, r->y1, r->x2, r->y2}; }

// How far into a JPEG stream its frame header is looked for. Encoders put it
// within the first few kilobytes; one further on is left to the drawing's
// own memory bound.
constexpr int kJpegHeaderScan = 1 << 20;

// The width and height a JPEG stream's frame header gives. The decoder
// allocates for these, not for what the image dictionary declares: a
// progressive JPEG is held whole while it is decoded. Nothing when the
// stream is no JPEG or no frame header is found.
std::optional<std::pair<int, int>> jpeg_frame_size(Stream* image) {
  if (image->getKind() != strDCT) return std::nullopt;
  Stream* coded = image->getNextStream();
  if (!coded) return std::nullopt;
  coded->reset();
  int read = 0;
  auto next = [&]() -> int {
    if (read >= kJpegHeaderScan) return EOF;
    ++read;
    return coded->getChar();
  };
  auto next16 = [&]() -> int {
    int hi = next(), lo = next();
    return hi == EOF || lo == EOF ? -1 : (hi << 8) | lo;
  };
  if (next() != 0xFF || next() != 0xD8) return std::nullopt;
  for (;;) {
    int c = next();
    if (c == EOF) return std::nullopt;
    if (c != 0xFF) continue;
    int marker = next();
    while (marker == 0xFF) marker = next();
    if (marker == EOF || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    int length = next16();
    if (length < 2) return std::nullopt;
    // SOF0..SOF15, less DHT, JPG and DAC, which share the range.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (next() == EOF) return std::nullopt;  // sample precision
      int height = next16(), width = next16();
      if (height < 0 || width < 0) return std::nullopt;
      return std::pair{width, height};
    }
    for (int i = 2; i < length; ++i) {
      if (next() == EOF) return std::nullopt;
    }
  }
}

// Whether the stream's decoder holds the whole image while it decodes (JPEG,
// which may be progressive, JPEG 2000, JBIG2): reading such a stream costs
// what its own header claims.
bool decodes_whole(Stream* str) {
  StreamKind kind = str->getKind();
  return kind == strDCT || kind == strJPX || kind == strJBIG2;
}

// Records the size of every image the content draws; decodes nothing that
// could cost more than reading it. Inline image data is skipped by the base
// class (through the decoder) so parsing goes on right after it, except where
// decoding would hold the whole image: there the content's parser finds the
// image's end by its "EI" on its own.
class ImageSizeProbe : public OutputDev {
 public:
  bool upsideDown() override { return true; }
  bool useDrawChar() override { return false; }
  // Type 3 glyphs are small content streams of their own and may draw images.
  bool interpretType3Chars() override { return true; }
  bool needNonText() override { return true; }

  void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                     bool interpolate, bool inline_img) override {
    coded_size(str, width, height);
    add(state, width, height);
    if (inline_img && decodes_whole(str)) return;
    OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inline_img);
  }
  void setSoftMaskFromImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                                bool inline_img, double* base_matrix) override {
    coded_size(str, width, height);
    add(state, width, height);
    if (inline_img && decodes_whole(str)) return;
    OutputDev::setSoftMaskFromImageMask(state, ref, str, width, height, invert, inline_img, base_matrix);
  }
  void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* color_map,
                 bool interpolate, const int* mask_colors, bool inline_img) override {
    coded_size(str, width, height);
    add(state, width, height);
    if (inline_img && decodes_whole(str)) return;
    OutputDev::drawImage(state, ref, str, width, height, color_map, interpolate, mask_colors, inline_img);
  }
  void drawMaskedImage(GfxState* state, Object*, Stream* str, int width, int height, GfxImageColorMap*, bool,
                       Stream*, int mask_width, int mask_height, bool, bool) override {
    coded_size(str, width, height);
    add(state, width, height, mask_width, mask_height);
  }
  void drawSoftMaskedImage(GfxState* state, Object*, Stream* str, int width, int height, GfxImageColorMap*, bool,
                           Stream*, int mask_width, int mask_height, GfxImageColorMap*, bool) override {
    coded_size(str, width, height);
    add(state, width, height, mask_width, mask_height);
  }

  std::vector<PdfImageSize> sizes;

 private:
  // The larger of the declared size and the one a JPEG's own header gives.
  static void coded_size(Stream* str, int& width, int& height) {
    if (auto frame = jpeg_frame_size(str)) {
      width = std::max(width, frame->first);
      height = std::max(height, frame->second);
    }
  }
  // An image fills the unit square of its matrix; its box is the box of
  // that square's four corners in device space.
  void add(GfxState* state, int width, int height, int mask_width = 0, int mask_height = 0) {
    const double* m = state->getCTM();
    double xs[4], ys[4];
    for (int k = 0; k < 4; ++k) {
      const double u = k & 1, v = k >> 1;
      xs[k] = m[0] * u + m[2] * v + m[4];
      ys[k] = m[1] * u + m[3] * v + m[5];
    }
    PdfBox placed{*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
                  *std::max_element(ys, ys + 4)};
    sizes.push_back({width, height, mask_width, mask_height, placed});
  }
};

struct TextPageRelease {
  void operator()(TextPage* p) const { p->decRefCnt(); }
};

// Draws the page's content (not its annotations) into `out` at `dpi` over the
// whole media box, turned by `rotate` on top of the page's own /Rotate. The
// drawing state is handed back: the output must end its page while it still
// exists.
std::unique_ptr<Gfx> display_page(const PdfPageHandle& h, OutputDev* out, double dpi, int rotate) {
  std::unique_ptr<Gfx> gfx(h.page->createGfx(out, dpi, dpi, rotate, /*useMediaBox=*/true, /*crop=*/false, -1, -1,
                                             -1, -1, /*printing=*/false, nullptr, nullptr));
  h.page->display(gfx.get());
  return gfx;
}

// The page's content with its own rotation undone.
std::unique_ptr<Gfx> display_unrotated(const PdfPageHandle& h, OutputDev* out) {
  return display_page(h, out, 72, -h.rotate);
}

// Poppler keeps only the first 50,000 characters of a page whose advance is
// under 3 device units each way (its guard against a page of dust); at 72
// dpi that is every narrow letter of 9 pt text, so a dense page (a table in
// small print, a poster, a sheet of parts) lost the rest of its text without
// a word. The text device counts such characters as poppler does; a page
// near the bound is read again at a finer resolution, where the same letters
// are no longer tiny.
constexpr int64_t kPopplerTinyLimit = 50'000;
constexpr int64_t kTinyRetry = kPopplerTinyLimit / 2;
constexpr double kFinerResolution = 8;
constexpr double kFinestScale = 512;

class TinyCountingTextDev : public TextOutputDev {
 public:
  TinyCountingTextDev() : TextOutputDev(nullptr, /*physLayoutA=*/true, 0, /*rawOrderA=*/false, /*append=*/false) {}

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode c, int n_bytes, const Unicode* u, int u_len) override {
    // The advance less the character and word spacing, in device units.
    double space = state->getCharSpace();
    if (c == static_cast<CharCode>(0x20)) space += state->getWordSpace();
    double sx = 0, sy = 0, w = 0, h = 0;
    state->textTransformDelta(space * state->getHorizScaling(), 0, &sx, &sy);
    state->transformDelta(dx - sx, dy - sy, &w, &h);
    if (std::abs(w) < 3 && std::abs(h) < 3) ++tiny;
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, c, n_bytes, u, u_len);
  }

  int64_t tiny = 0;
};

// Poppler's selection of a region of the page: its lines, each a list of
// pieces of words, owned here.
class PageSelection {
 public:
  PageSelection(TextPage& text, const PDFRectangle& area)
      : lines_(text.getSelectionWords(&area, selectionStyleGlyph, &count_)) {}
  ~PageSelection() {
    for (int i = 0; lines_ && i < count_; ++i) {
      for (TextWordSelection* piece : *lines_[i]) delete piece;
      delete lines_[i];
    }
    gfree(lines_);
  }
  PageSelection(const PageSelection&) = delete;
  PageSelection& operator=(const PageSelection&) = delete;

  int count() const { return lines_ ? count_ : 0; }

  int64_t characters() const {
    int64_t n = 0;
    for (int i = 0; i < count(); ++i)
      for (const TextWordSelection* piece : *lines_[i]) n += piece->getEnd() - piece->getBegin();
    return n;
  }

  // Line i's pieces in the order they stand along the line's own direction.
  // Poppler lists a line of a page whose text runs mostly right to left from
  // its far end; the characters within each word are in order either way.
  std::vector<TextWordSelection*> visual_line(int i) const {
    std::vector<TextWordSelection*> pieces = *lines_[i];
    if (pieces.size() >= 2 && runs_backwards(*pieces.front()->getWord(), *pieces.back()->getWord()))
      std::reverse(pieces.begin(), pieces.end());
    return pieces;
  }

 private:
  // Whether `last` stands before `first` along their direction.
  static bool runs_backwards(const TextWord& first, const TextWord& last) {
    double ax1, ay1, ax2, ay2, bx1, by1, bx2, by2;
    first.getBBox(&ax1, &ay1, &ax2, &ay2);
    last.getBBox(&bx1, &by1, &bx2, &by2);
    switch (first.getRotation()) {
      case 1: return by1 < ay1;
      case 2: return bx2 > ax2;
      case 3: return by2 > ay2;
      default: return bx1 < ax1;
    }
  }

  int count_ = 0;
  std::vector<TextWordSelection*>** lines_;
};

// The whole page's selection. On a page whose text runs mostly right to left
// poppler walks a selection from its right edge, and one drawn from the left
// leaves out whole lines there (every right-aligned Hebrew or Arabic line):
// the page is selected both ways and the selection that holds more of its
// characters is read.
std::unique_ptr<PageSelection> choose_selection(TextPage& text, double extent) {
  auto forward = std::make_unique<PageSelection>(text, PDFRectangle(-extent, -extent, extent, extent));
  auto backward = std::make_unique<PageSelection>(text, PDFRectangle(extent, -extent, -extent, extent));
  return backward->characters() > forward->characters() ? std::move(backward) : std::move(forward);
}

// The stretch between two intervals of one axis, [a1, a2] and [b1, b2],
// whichever comes first; empty when they overlap.
std::pair<double, double> gap_between(double a1, double a2, double b1, double b2) {
  if (b1 >= a2) return {a2, b1};
  if (a1 >= b2) return {b2, a1};
  return {a2, a2};
}

struct LaidOutText {
  std::unique_ptr<TextPage, TextPageRelease> text;
  double scale = 1;  // device units per point
};

// The page's text as shown, at the coarsest resolution that keeps all of it.
LaidOutText lay_out_text(const PdfPageHandle& h) {
  for (double scale = 1;; scale *= kFinerResolution) {
    TinyCountingTextDev dev;
    if (!dev.isOk()) return {};
    std::unique_ptr<Gfx> drawn = display_page(h, &dev, 72 * scale, 0);
    dev.endPage();
    LaidOutText out{std::unique_ptr<TextPage, TextPageRelease>(dev.takeText()), scale};
    drawn.reset();
    if (dev.tiny <= kTinyRetry || scale >= kFinestScale) return out;
  }
}

}  // namespace

void PdfDocDeleter::operator()(PDFDoc* d) const { delete d; }

Result<std::shared_ptr<PdfFile>> open_pdf_file(std::string_view command, const std::string& path) {
  auto source = std::make_shared<PdfFile>();
  const std::string cannot_open = fmt::format("{}: could not open {} as a PDF", command, path);
  auto file = open_regular_input(path);
  if (!file) return fail(AppError::msg(file_error(cannot_open, file.error())));
  source->file = std::move(*file);
  if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  source->document.reset(new PDFDoc(std::make_unique<GooString>(fd_path(source->file.get()))));
  if (!source->document->isOk()) return fail(AppError::msg(cannot_open));
  source->page_count = source->document->getNumPages();
  return source;
}

Result<PdfPageHandle> open_pdf_page(std::string_view command, const std::shared_ptr<PdfFile>& source,
                                    int64_t number) {
  PdfPageHandle h;
  h.source = source;
  h.number = number;
  h.page_count = source->page_count;
  if (h.number > h.page_count) {
    return fail(AppError::msg(fmt::format("{}: this PDF has {} pages, asked for {}", command, h.page_count, h.number)));
  }
  h.page = source->document->getPage(static_cast<int>(h.number));
  if (!h.page) return fail(AppError::msg(fmt::format("{}: page {} would not load", command, h.number)));

  h.crop = to_box(h.page->getCropBox());
  h.media = to_box(h.page->getMediaBox());
  if (h.crop.width() <= 0 || h.crop.height() <= 0) {
    return fail(AppError::msg(fmt::format("{}: page {} has an empty crop box", command, h.number)));
  }
  h.rotate = h.page->getRotate();
  return h;
}

Result<PdfPageHandle> open_pdf_page(std::string_view command, const std::string& path, const std::string& page_arg) {
  auto number = parse_whole_number(page_arg);
  if (!number || *number < 1) {
    return fail(AppError::msg(fmt::format("{}: page number must be 1 or more, got {}", command, page_arg)));
  }
  BM_TRY(std::shared_ptr<PdfFile> source, open_pdf_file(command, path));
  return open_pdf_page(command, source, *number);
}

Result<std::unique_ptr<PopplerPage, GObjectUnref>> glib_page(const PdfPageHandle& h) {
  PdfFile& source = *h.source;
  if (!source.glib) {
    int fd = ::dup(source.file.get());
    if (fd < 0) return fail(AppError::msg("the PDF could not be opened again"));
    ::lseek(fd, 0, SEEK_SET);
    GError* error = nullptr;
    source.glib.reset(poppler_document_new_from_fd(fd, nullptr, &error));
    if (error) g_error_free(error);
    if (!source.glib) return fail(AppError::msg("the PDF could not be opened again"));
  }
  // The page keeps its document alive.
  std::unique_ptr<PopplerPage, GObjectUnref> page(
      poppler_document_get_page(static_cast<PopplerDocument*>(source.glib.get()), static_cast<int>(h.number - 1)));
  if (!page) return fail(AppError::msg("the PDF could not be opened again"));
  return page;
}

std::vector<PdfImageSize> page_image_sizes(const PdfPageHandle& h) {
  ImageSizeProbe probe;
  std::unique_ptr<Gfx> gfx = display_unrotated(h, &probe);
  // Annotations draw their appearance streams on top of the content, and
  // those may hold images as large as the content's: every annotation the
  // drawing shows is probed the same way (a hidden one draws nothing).
  if (Annots* annots = h.page->getAnnots()) {
    for (Annot* annot : annots->getAnnots()) annot->draw(gfx.get(), /*printing=*/false);
  }
  return std::move(probe.sizes);
}

PdfPageText page_text_layout(const PdfPageHandle& h) {
  PdfPageText out;
  out.width = h.shown_width();
  out.height = h.shown_height();
  LaidOutText laid = lay_out_text(h);
  if (!laid.text) return out;
  const double scale = laid.scale;

  // Everything on the page and around it, in device units.
  const double extent = 11 * std::max(h.media.width(), h.media.height()) * scale;

  // The text is written here from the same words whose characters give the
  // rectangles, one rectangle per code point, so the two can never drift
  // apart: each character, a blank between two words that stand apart
  // (spanning the gap), a line break after each line but the last. Poppler's
  // own selection text puts no blank where one column's line meets the
  // next's, and the blanks it does write were what the rectangles lost step
  // with.
  const std::unique_ptr<PageSelection> selection = choose_selection(*laid.text, extent);
  // Text space has its origin at the top-left corner of the media box as
  // shown; answers are relative to the crop box's, as shown.
  GfxState shown(72, 72, h.page->getMediaBox(), h.rotate, /*upsideDown=*/true);
  double dx = 0, dy = 0;
  {
    const PDFRectangle* c = h.page->getCropBox();
    double left = 1e300, top = 1e300;
    for (auto [px, py] : {std::pair{c->x1, c->y1}, std::pair{c->x1, c->y2}, std::pair{c->x2, c->y1},
                          std::pair{c->x2, c->y2}}) {
      double tx = 0, ty = 0;
      shown.transform(px, py, &tx, &ty);
      left = std::min(left, tx);
      top = std::min(top, ty);
    }
    dx = -left;
    dy = -top;
  }
  auto push = [&](double x1, double y1, double x2, double y2, int turn) {
    out.rects.push_back(PopplerRectangle{x1 / scale + dx, y1 / scale + dy, x2 / scale + dx, y2 / scale + dy});
    out.turns.push_back(turn);
  };
  auto append = [&](Unicode u) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, static_cast<UChar32>(u), error);
    if (error || U_IS_SURROGATE(u)) {
      out.text += "\xEF\xBF\xBD";
    } else {
      out.text.append(buf, static_cast<std::size_t>(n));
    }
  };
  const int n_lines = selection->count();
  for (int i = 0; i < n_lines; ++i) {
    const std::vector<TextWordSelection*> words = selection->visual_line(i);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int turn = 0;
    for (std::size_t j = 0; j < words.size(); ++j) {
      TextWordSelection* sel = words[j];
      const TextWord* word = sel->getWord();
      turn = word->getRotation();
      for (int k = sel->getBegin(); k < sel->getEnd(); ++k) {
        double cx1, cy1, cx2, cy2;
        word->getCharBBox(k, &cx1, &cy1, &cx2, &cy2);
        append(*word->getChar(k));
        push(cx1, cy1, cx2, cy2, turn);
      }
      word->getBBox(&x1, &y1, &x2, &y2);
      if (j + 1 < words.size()) {
        const TextWord* next = words[j + 1]->getWord();
        // Within one of poppler's lines its word spacing decides; words of
        // two lines that the selection put side by side (two columns, a
        // table's cells) get a blank unless they touch.
        const bool apart = word->nextWord() == next
                               ? word->hasSpaceAfter()
                               : word->primaryDelta(next) > kTouchingGap * word->getFontSize();
        if (apart) {
          double nx1, ny1, nx2, ny2;
          next->getBBox(&nx1, &ny1, &nx2, &ny2);
          append(' ');
          // The gap between the two words along the line's direction.
          if (turn % 2 == 0) {
            auto [lo, hi] = gap_between(x1, x2, nx1, nx2);
            push(lo, y1, hi, y2, turn);
          } else {
            auto [lo, hi] = gap_between(y1, y2, ny1, ny2);
            push(x1, lo, x2, hi, turn);
          }
        }
      }
    }
    if (i + 1 < n_lines && !out.rects.empty()) {
      append('\n');
      push(x2, y2, x2, y2, turn);
    }
  }
  return out;
}

}  // namespace bm::helper
