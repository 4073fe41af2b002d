// Poppler's core classes for what its glib interface cannot do: text that
// goes beyond the crop box (glib's text page is cut at the crop box), a dense
// page's text laid out band by band, each band a text page of its own, a pass
// over the page's content and annotations that reads image sizes without
// decoding them, the page drawn from the one opening, and the pages already
// read let go of. The file is opened once, checked to be a regular file, and
// reached by its descriptor.
#include "helper/pdf_document.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include <Annot.h>
#include <Catalog.h>
#include <Gfx.h>
#include <GlobalParams.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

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

// How many characters one of poppler's layouts takes well. Its coalescing of
// a page's words grows much faster than their number (a page of a million
// words in 1 pt type held gigabytes for minutes), and it keeps only the first
// 50,000 characters whose advance is under 3 device units (its guard against
// a page of dust: every narrow letter of small print). A page with more
// characters than this is laid out in bands across its lines' direction,
// each band a layout of its own of about this many characters, so neither
// bites.
constexpr int64_t kBandCharacters = 20'000;
// The characters of a page read at most; past them the rest of the page (its
// lower part) is left out, and the reply says how much was read.
constexpr int64_t kMaxPageCharacters = 12'000'000;
// The characters whose words one pass over a banded page's content holds
// while their bands wait to be laid out: what bounds a dense page's memory.
// A band is laid out the moment its last character is drawn, so content drawn
// in reading order holds about one band at a time, and all of it is read in
// one pass.
constexpr int64_t kPassCharacters = 150'000;
// Bins of a page's extent across its lines, from which bands are made.
constexpr int kBins = 1 << 16;

// Where a drawn character goes: the family of its band (0: lines across the
// page, cut top to bottom; 1: lines down it, cut left to right) and its
// place across its line, in device units. None for a character off the page,
// which poppler drops as well.
struct CharPlace {
  int family = 0;
  double key = 0;
  int turn = 0;           // poppler's quarter turn of the character's word
  bool diagonal = false;  // its baseline lies well between two quarter turns
};

// A baseline this far (its sine) from the nearest quarter turn is diagonal.
constexpr double kDiagonalSine = 0.34;  // 20 degrees

// A drawn character's origin and its advance less the character and word
// spacing, in device units, as poppler takes them.
struct CharOnDevice {
  double x = 0, y = 0, w = 0, h = 0;
};
CharOnDevice on_device(GfxState* state, double x, double y, double dx, double dy, CharCode c) {
  double space = state->getCharSpace();
  if (c == static_cast<CharCode>(0x20)) space += state->getWordSpace();
  double sx = 0, sy = 0;
  CharOnDevice d;
  state->textTransformDelta(space * state->getHorizScaling(), 0, &sx, &sy);
  state->transformDelta(dx - sx, dy - sy, &d.w, &d.h);
  state->transform(x, y, &d.x, &d.y);
  return d;
}

std::optional<CharPlace> place_of(GfxState* state, double x, double y, double dx, double dy, CharCode c) {
  const auto [x1, y1, w, h] = on_device(state, x, y, dx, dy, c);
  if (std::isnan(x1) || std::isnan(y1) || std::isnan(w) || std::isnan(h) || x1 + w < 0 ||
      x1 > state->getPageWidth() || y1 + h < 0 || y1 > state->getPageHeight())
    return std::nullopt;
  double m[4];
  state->getFontTransMat(&m[0], &m[1], &m[2], &m[3]);
  bool across = std::abs(m[0] * m[3]) > std::abs(m[1] * m[2]);
  // As poppler turns a word: by its font matrix on the device.
  int turn = across ? (m[0] > 0 || m[3] < 0 ? 0 : 2) : (m[2] > 0 ? 1 : 3);
  if (state->getFont() && state->getFont()->getWMode()) across = !across;
  const double length = std::hypot(m[0], m[1]);
  const bool diagonal = length > 0 && std::min(std::abs(m[0]), std::abs(m[1])) / length > kDiagonalSine;
  return across ? CharPlace{0, y1, turn, diagonal} : CharPlace{1, x1, turn, diagonal};
}

// What both passes over a page's text ask of the content: the characters
// poppler's text device is given.
class CharacterDevice : public OutputDev {
 public:
  bool upsideDown() override { return true; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return false; }
  bool needCharCount() override { return true; }
};

}  // namespace

// A dense page cut into bands: the bins of both families, the band each bin
// belongs to (-1 for none, or past what is read), the bands in reading
// order, and the passes that read them.
struct PdfTextBands {
  struct Band {
    int64_t count = 0;
    int64_t first_seen = -1, last_seen = -1;  // in the order the content draws
  };
  std::array<double, 2> extent{1, 1};
  double scale = 1;  // device units per point of the passes that read the bands
  bool raw = false;  // each band's words in the order they are drawn (piled glyphs)
  std::array<std::vector<int32_t>, 2> band_of_bin;
  std::vector<Band> bands;
  std::vector<std::vector<int32_t>> passes;

  // The census counts at 72 dpi; a pass at a finer resolution finds the
  // same bin.
  int bin_of(const CharPlace& p, double at_scale = 1) const {
    const double at = p.key / at_scale / extent[p.family] * kBins;
    return at <= 0 ? 0 : at >= kBins - 1 ? kBins - 1 : static_cast<int>(at);
  }
  int32_t band_of(const CharPlace& p) const { return band_of_bin[p.family][bin_of(p, scale)]; }
};

namespace {

// Counts the page's characters per bin of both families, with where in the
// content each bin's first and last are drawn.
class CharCensus : public CharacterDevice {
 public:
  void startPage(int, GfxState* state, XRef*) override {
    bands.extent = {std::max(state->getPageHeight(), 1.0), std::max(state->getPageWidth(), 1.0)};
  }
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double, double, CharCode c, int,
                const Unicode*, int) override {
    std::optional<CharPlace> place = place_of(state, x, y, dx, dy, c);
    if (!place) return;
    ++(place->diagonal ? diagonal : by_turn[place->turn]);
    note_overlap(state, x, y, dx, dy, c, *place);
    const double size = state->getTransformedFontSize();
    ++sizes[size > 0 ? std::clamp(static_cast<int>(std::floor(std::log2(size) * 4)) + 64, 0, 127) : 0];
    Bin& bin = bins[place->family][bands.bin_of(*place)];
    if (bin.count++ == 0) bin.first_seen = seen;
    bin.last_seen = seen++;
  }

  struct Bin {
    int64_t count = 0, first_seen = 0, last_seen = 0;
  };
  std::array<std::vector<Bin>, 2> bins{std::vector<Bin>(kBins), std::vector<Bin>(kBins)};
  int64_t seen = 0;
  std::array<int64_t, 4> by_turn{};
  int64_t diagonal = 0;
  std::array<int64_t, 128> sizes{};  // characters by their type size, in quarters of a power of 2
  // Upright characters drawn over most of the one before them on its line.
  int64_t overlapping = 0;
  PdfTextBands bands;

  // Glyphs set at positions rounded to whole points in type of a point or so
  // pile onto each other: a word's letters overlap, and poppler makes a word
  // of each piece, then compares every piece with all of its line's.
  bool piled() const { return overlapping * 5 > seen; }

  void note_overlap(GfxState* state, double x, double y, double dx, double dy, CharCode c, const CharPlace& place) {
    if (place.family != 0 || place.diagonal) return;
    const CharOnDevice d = on_device(state, x, y, dx, dy, c);
    if (std::abs(d.y - last_.y) < 1e-3 && std::abs(last_.w) > 0 && d.x < last_.x + 0.5 * last_.w &&
        d.x >= last_.x)
      ++overlapping;
    last_ = d;
  }
  CharOnDevice last_;

  // The type size of the middle character, in points.
  double median_size() const {
    int64_t passed = 0;
    for (int i = 0; i < 128; ++i)
      if ((passed += sizes[i]) * 2 >= seen) return std::exp2((i - 64) / 4.0);
    return 12;
  }
};

// Poppler pools a page's words by baseline in steps of 4 device units: type
// far smaller than that piles several lines into each step, and laying them
// out compares every word with all of them (a page of 1 pt type took four
// times as long at 72 dpi as at 64 times that). Such a page is read at a
// resolution where its type is about 8 units; type of 4 points and more as it
// always was.
constexpr double kSmallType = 4;
constexpr double kTypeUnits = 8;
constexpr double kMaxScale = 64;

double reading_scale(double type_size) {
  if (type_size >= kSmallType) return 1;
  double scale = 1;
  while (scale * type_size < kTypeUnits && scale < kMaxScale) scale *= 2;
  return scale;
}

// The most characters a set of bands holds at once while the content is
// drawn, each band from its first character to its last.
int64_t held_at_once(const PdfTextBands& bands, const std::vector<int32_t>& set) {
  std::vector<std::pair<int64_t, int64_t>> changes;
  for (int32_t b : set) {
    changes.emplace_back(bands.bands[b].first_seen, bands.bands[b].count);
    changes.emplace_back(bands.bands[b].last_seen + 1, -bands.bands[b].count);
  }
  std::sort(changes.begin(), changes.end());
  int64_t held = 0, most = 0;
  for (auto [at, change] : changes) most = std::max(most, held += change);
  return most;
}

// Cuts each family's bins into bands of about kBandCharacters, in reading
// order, up to kMaxPageCharacters; then groups them into passes that each
// hold at most kPassCharacters at once.
void cut_into_bands(CharCensus& census, PdfTextPlan& plan) {
  auto bands = std::make_shared<PdfTextBands>(std::move(census.bands));
  for (int family = 0; family < 2; ++family) {
    std::vector<int32_t>& band_of_bin = bands->band_of_bin[family];
    band_of_bin.assign(kBins, -1);
    PdfTextBands::Band band;
    auto close = [&] {
      if (band.count == 0) return;
      bands->bands.push_back(band);
      band = {};
    };
    for (int i = 0; i < kBins; ++i) {
      const CharCensus::Bin& bin = census.bins[family][i];
      if (bin.count == 0) continue;
      if (band.count > 0 && band.count + bin.count > kBandCharacters) close();
      if (plan.read + bin.count > kMaxPageCharacters) break;
      plan.read += bin.count;
      band_of_bin[i] = static_cast<int32_t>(bands->bands.size());
      band.first_seen = band.count == 0 ? bin.first_seen : std::min(band.first_seen, bin.first_seen);
      band.last_seen = std::max(band.last_seen, bin.last_seen);
      band.count += bin.count;
    }
    close();
  }
  std::vector<int32_t> pass;
  for (int32_t b = 0; b < static_cast<int32_t>(bands->bands.size()); ++b) {
    pass.push_back(b);
    if (pass.size() > 1 && held_at_once(*bands, pass) > kPassCharacters) {
      pass.pop_back();
      bands->passes.push_back(std::move(pass));
      pass = {b};
    }
  }
  if (!pass.empty()) bands->passes.push_back(std::move(pass));
  plan.parts = bands->bands.size();
  for (const PdfTextBands::Band& band : bands->bands) plan.part_characters.push_back(band.count);
  plan.bands = std::move(bands);
}

using LaidOutBand = std::function<void(int32_t band, TextPage& text)>;

// One pass over the content for some of a dense page's bands: each band's
// characters go to a text page of its own, laid out the moment the band's
// last character is drawn and then let go.
class BandTextDev : public CharacterDevice {
 public:
  BandTextDev(const PdfTextBands& bands, const std::vector<int32_t>& pass, LaidOutBand laid_out)
      : bands_(bands), slots_(bands.bands.size()), laid_out_(std::move(laid_out)) {
    for (int32_t b : pass) slots_[b].in_pass = true;
  }

  void updateFont(GfxState* state) override {
    for (int32_t b : open_) slots_[b].text->updateFont(state);
  }
  void restoreState(GfxState* state) override { updateFont(state); }

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double, double, CharCode c, int n_bytes,
                const Unicode* u, int u_len) override {
    std::optional<CharPlace> place = place_of(state, x, y, dx, dy, c);
    if (!place) return;
    const int32_t band = bands_.band_of(*place);
    if (band < 0 || !slots_[band].in_pass) return;
    Slot& slot = slots_[band];
    if (!slot.text) {
      slot.text.reset(new TextPage(/*rawOrderA=*/bands_.raw));
      slot.text->startPage(state);
      slot.text->updateFont(state);
      open_.push_back(band);
    }
    slot.text->addChar(state, x, y, dx, dy, c, n_bytes, u, u_len);
    if (++slot.received == bands_.bands[band].count) close(band);
  }

  // Lays out what is still open (a band whose characters the census counted
  // otherwise).
  void finish() {
    while (!open_.empty()) close(open_.back());
  }

 private:
  struct Slot {
    bool in_pass = false;
    int64_t received = 0;
    std::unique_ptr<TextPage, TextPageRelease> text;
  };

  void close(int32_t band) {
    open_.erase(std::find(open_.begin(), open_.end(), band));
    std::unique_ptr<TextPage, TextPageRelease> text = std::move(slots_[band].text);
    text->endPage();
    text->coalesce(/*physLayout=*/true, 0, /*doHTML=*/false, TextOutputDev::minColSpacing1_default);
    laid_out_(band, *text);
  }

  const PdfTextBands& bands_;
  std::vector<Slot> slots_;
  std::vector<int32_t> open_;
  LaidOutBand laid_out_;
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

}  // namespace

void PdfDocDeleter::operator()(PDFDoc* d) const { delete d; }

namespace {

// The catalogue's cache of the pages it has walked past is private, and
// poppler offers no call that empties it; an explicit instantiation may name
// a private member, which hands release_pages_before a pointer to it.
using CatalogPages = std::vector<std::pair<std::unique_ptr<Page>, Ref>> Catalog::*;
CatalogPages catalog_pages();
template <CatalogPages Member>
struct CatalogPagesOf {
  friend CatalogPages catalog_pages() { return Member; }
};
template struct CatalogPagesOf<&Catalog::pages>;

}  // namespace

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

void release_pages_before(PdfFile& source, int64_t number) {
  auto& pages = source.document->getCatalog()->*catalog_pages();
  const int64_t before = std::min<int64_t>(number - 1, static_cast<int64_t>(pages.size()));
  for (int64_t i = source.released; i < before; ++i) pages[static_cast<size_t>(i)].first.reset();
  source.released = std::max(source.released, before);
}

Status draw_page_pixels(const PdfPageHandle& h, int width, int height,
                        const std::function<Status(const PdfPixels&)>& use) {
  SplashColor white{};
  white[0] = white[1] = white[2] = 0xFF;
  SplashOutputDev out(splashModeXBGR8, 4, /*reverseVideoA=*/false, white);
  out.setFontAntialias(true);
  out.setVectorAntialias(true);
  out.startDoc(h.source->document.get());
  // Each axis at its own resolution, so the shown crop box spans the bitmap.
  h.page->displaySlice(&out, 72.0 * width / h.shown_width(), 72.0 * height / h.shown_height(), 0,
                       /*useMediaBox=*/false, /*crop=*/true, -1, -1, -1, -1, /*printing=*/false);
  SplashBitmap* bitmap = out.getBitmap();
  if (!bitmap || bitmap->getWidth() != width || bitmap->getHeight() != height || !bitmap->getDataPtr()) {
    return fail(AppError::msg("pdf-page: the page drew but produced no image"));
  }
  return use(PdfPixels{bitmap->getDataPtr(), width, height, bitmap->getRowSize()});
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

namespace {

// Appends a code point to UTF-8 text; one that is no character becomes
// U+FFFD.
void append_code_point(std::string& text, Unicode u) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, static_cast<UChar32>(u), error);
  if (error || U_IS_SURROGATE(u)) {
    text += "\xEF\xBF\xBD";
  } else {
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The page as shown in device units at 72 dpi: text space has its origin at
// the top-left corner of the media box as shown, and answers are relative to
// the crop box's, as shown: this is how far that corner lies from the
// origin.
std::pair<double, double> crop_corner(const PdfPageHandle& h) {
  GfxState shown(72, 72, h.page->getMediaBox(), h.rotate, /*upsideDown=*/true);
  const PDFRectangle* c = h.page->getCropBox();
  double left = 1e300, top = 1e300;
  for (auto [px, py] :
       {std::pair{c->x1, c->y1}, std::pair{c->x1, c->y2}, std::pair{c->x2, c->y1}, std::pair{c->x2, c->y2}}) {
    double tx = 0, ty = 0;
    shown.transform(px, py, &tx, &ty);
    left = std::min(left, tx);
    top = std::min(top, ty);
  }
  return {left, top};
}

// From the device of the page turned `quarters` quarter turns further to
// the device of the page as shown.
struct TurnBack {
  double m[6] = {1, 0, 0, 1, 0, 0};
  TurnBack(const PdfPageHandle& h, int quarters) {
    if (quarters == 0) return;
    GfxState shown(72, 72, h.page->getMediaBox(), h.rotate, true);
    GfxState turned(72, 72, h.page->getMediaBox(), (h.rotate + 90 * quarters) % 360, true);
    const double* a = shown.getCTM();
    const double* t = turned.getCTM();
    // turned⁻¹, then shown.
    const double det = t[0] * t[3] - t[1] * t[2];
    const double inv[6] = {t[3] / det, -t[1] / det, -t[2] / det, t[0] / det, (t[2] * t[5] - t[3] * t[4]) / det,
                           (t[1] * t[4] - t[0] * t[5]) / det};
    m[0] = inv[0] * a[0] + inv[1] * a[2];
    m[1] = inv[0] * a[1] + inv[1] * a[3];
    m[2] = inv[2] * a[0] + inv[3] * a[2];
    m[3] = inv[2] * a[1] + inv[3] * a[3];
    m[4] = inv[4] * a[0] + inv[5] * a[2] + a[4];
    m[5] = inv[4] * a[1] + inv[5] * a[3] + a[5];
  }
  PopplerRectangle operator()(double x1, double y1, double x2, double y2) const {
    const double ax = m[0] * x1 + m[2] * y1 + m[4], ay = m[1] * x1 + m[3] * y1 + m[5];
    const double bx = m[0] * x2 + m[2] * y2 + m[4], by = m[1] * x2 + m[3] * y2 + m[5];
    return PopplerRectangle{std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
  }
};

// Poppler's text device given only some of the page's characters. A pass at
// the page's own turn takes the upright and upside-down ones and keeps the
// diagonal ones aside; a pass over the page turned a quarter further takes
// the characters upright there, sideways on the page as shown: poppler lays
// out a turned table's rows as it does an upright table's, and reads it
// column by column where it is sideways.
class RoutedTextDev : public TextOutputDev {
 public:
  // A character on a diagonal baseline, which poppler breaks into pieces of a
  // letter or two in reverse order: its code points, its box, and its
  // baseline from where it starts to where it ends, in device units.
  struct Diagonal {
    std::vector<Unicode> u;
    double x0, y0, x1, y1;
    double ox, oy, ex, ey;
    double size;
  };

  RoutedTextDev(int quarters, std::vector<Diagonal>* diagonal)
      : TextOutputDev(nullptr, /*physLayoutA=*/true, 0, /*rawOrderA=*/false, /*append=*/false),
        quarters_(quarters),
        diagonal_(diagonal) {}

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode c, int n_bytes, const Unicode* u, int u_len) override {
    std::optional<CharPlace> place = place_of(state, x, y, dx, dy, c);
    if (place && place->diagonal) {
      if (diagonal_) keep_diagonal(state, x, y, dx, dy, c, u, u_len);
      return;
    }
    if (place && (quarters_ == 0 ? place->turn % 2 != 0 : place->turn != 0)) return;
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, c, n_bytes, u, u_len);
  }

 private:
  void keep_diagonal(GfxState* state, double x, double y, double dx, double dy, CharCode c, const Unicode* u,
                     int u_len) {
    if (u_len <= 0) return;
    const auto [ox, oy, w, h] = on_device(state, x, y, dx, dy, c);
    double m[4];
    state->getFontTransMat(&m[0], &m[1], &m[2], &m[3]);
    const auto& font = state->getFont();
    const double ascent = font ? font->getAscent() : 0.95, descent = font ? font->getDescent() : -0.35;
    Diagonal d{std::vector<Unicode>(u, u + u_len), 1e300, 1e300, -1e300, -1e300, ox, oy, ox + w, oy + h,
               std::hypot(m[2], m[3])};
    for (double bx : {ox, ox + w})
      for (double rise : {ascent, descent}) {
        const double px = bx + m[2] * rise, py = (bx == ox ? oy : oy + h) + m[3] * rise;
        d.x0 = std::min(d.x0, px), d.y0 = std::min(d.y0, py), d.x1 = std::max(d.x1, px), d.y1 = std::max(d.y1, py);
      }
    diagonal_->push_back(std::move(d));
  }

  int quarters_;
  std::vector<Diagonal>* diagonal_;
};

// Joins `more` to `text`, a line break between them.
void append_text(PdfPageText& text, PdfPageText&& more) {
  if (more.rects.empty()) return;
  if (!text.rects.empty()) {
    text.text += '\n';
    text.rects.push_back(text.rects.back());
    text.turns.push_back(text.turns.back());
  }
  text.text += more.text;
  text.rects.insert(text.rects.end(), more.rects.begin(), more.rects.end());
  text.turns.insert(text.turns.end(), more.turns.begin(), more.turns.end());
}

// Diagonal characters read in the order they are drawn: a line goes on while
// each character starts near where the last one ended, along the same
// direction; a gap wider than a blank's share of the type is a blank.
PdfPageText diagonal_text(const PdfPageHandle& h, const std::vector<RoutedTextDev::Diagonal>& chars, double scale) {
  PdfPageText out;
  out.width = h.shown_width();
  out.height = h.shown_height();
  const auto [left, top] = crop_corner(h);
  auto push = [&](const PopplerRectangle& r) {
    out.rects.push_back(
        PopplerRectangle{r.x1 / scale - left, r.y1 / scale - top, r.x2 / scale - left, r.y2 / scale - top});
    out.turns.push_back(0);
  };
  auto is_blank = [](const RoutedTextDev::Diagonal& d) { return d.u.size() == 1 && (d.u[0] == ' ' || d.u[0] == 0xA0); };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const RoutedTextDev::Diagonal& c = chars[i];
    const PopplerRectangle box{c.x0, c.y0, c.x1, c.y1};
    if (i > 0) {
      const RoutedTextDev::Diagonal& p = chars[i - 1];
      const double size = std::max({p.size, c.size, 1e-9});
      const double gap = std::hypot(c.ox - p.ex, c.oy - p.ey);
      const double pl = std::hypot(p.ex - p.ox, p.ey - p.oy), cl = std::hypot(c.ex - c.ox, c.ey - c.oy);
      const double along = pl > 0 && cl > 0 ? ((p.ex - p.ox) * (c.ex - c.ox) + (p.ey - p.oy) * (c.ey - c.oy)) / (pl * cl) : 1;
      if (gap > 1.5 * size || along < 0.9) {
        out.text += '\n';
        push(box);
      } else if (gap > 0.15 * size && !is_blank(p) && !is_blank(c)) {
        out.text += ' ';
        push(PopplerRectangle{c.ox, c.oy, c.ox, c.oy});
      }
    }
    for (Unicode u : c.u) {
      append_code_point(out.text, u);
      push(box);
    }
  }
  return out;
}

// The text and rectangles of a laid-out text page (all of the page, or one
// band of it), drawn at 72 dpi, `quarters` quarter turns beyond the page as
// shown; the rectangles are on the page as shown.
PdfPageText text_of_layout(const PdfPageHandle& h, TextPage& text, double scale, int quarters = 0) {
  PdfPageText out;
  out.width = h.shown_width();
  out.height = h.shown_height();

  // Everything on the page and around it, in device units.
  const double extent = 11 * std::max(h.media.width(), h.media.height()) * scale;

  // The text is written here from the same words whose characters give the
  // rectangles, one rectangle per code point, so the two can never drift
  // apart: each character, a blank between two words that stand apart
  // (spanning the gap), a line break after each line but the last. Poppler's
  // own selection text puts no blank where one column's line meets the
  // next's, and the blanks it does write were what the rectangles lost step
  // with.
  const std::unique_ptr<PageSelection> selection = choose_selection(text, extent);
  const auto [left, top] = crop_corner(h);
  const TurnBack back(h, quarters);
  auto push = [&](double x1, double y1, double x2, double y2, int turn) {
    PopplerRectangle r = back(x1 / scale, y1 / scale, x2 / scale, y2 / scale);
    out.rects.push_back(PopplerRectangle{r.x1 - left, r.y1 - top, r.x2 - left, r.y2 - top});
    out.turns.push_back((turn + quarters) % 4);
  };
  auto append = [&](Unicode u) { append_code_point(out.text, u); };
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

// The words of a text page kept in the order they are drawn, each line
// ended where the next word stands elsewhere than right after it, a blank
// where a gap parts two words; poppler's layout, which compares each piece
// of piled glyphs with every other of its line, is not run.
PdfPageText text_in_drawn_order(const PdfPageHandle& h, TextPage& text, double scale) {
  PdfPageText out;
  out.width = h.shown_width();
  out.height = h.shown_height();
  const auto [left, top] = crop_corner(h);
  auto push = [&](double x1, double y1, double x2, double y2, int turn) {
    out.rects.push_back(PopplerRectangle{x1 / scale - left, y1 / scale - top, x2 / scale - left, y2 / scale - top});
    out.turns.push_back(turn);
  };
  TextWordList words(&text, /*physLayout=*/false);
  const TextWord* last = nullptr;
  for (int i = 0; i < words.getLength(); ++i) {
    const TextWord* word = words.get(i);
    double x1, y1, x2, y2;
    word->getBBox(&x1, &y1, &x2, &y2);
    const int turn = word->getRotation();
    if (last) {
      double lx1, ly1, lx2, ly2;
      last->getBBox(&lx1, &ly1, &lx2, &ly2);
      const double size = std::max(last->getFontSize(), 1e-9);
      const bool same_line = turn == last->getRotation() && std::abs(word->getBaseline() - last->getBaseline()) < 0.5 * size;
      const double gap = turn % 2 == 0 ? (turn == 0 ? x1 - lx2 : lx1 - x2) : (turn == 1 ? y1 - ly2 : ly1 - y2);
      if (!same_line || gap < -2 * size || gap > 3 * size) {
        out.text += '\n';
        push(lx2, ly2, lx2, ly2, turn);
      } else if (gap > kTouchingGap * size) {
        out.text += ' ';
        push(lx2, ly1, std::max(lx2, x1), ly2, turn);
      }
    }
    for (int k = 0; k < word->getLength(); ++k) {
      double cx1, cy1, cx2, cy2;
      word->getCharBBox(k, &cx1, &cy1, &cx2, &cy2);
      append_code_point(out.text, *word->getChar(k));
      push(cx1, cy1, cx2, cy2, turn);
    }
    last = word;
  }
  return out;
}

}  // namespace

PdfTextPlan plan_page_text(const PdfPageHandle& h) {
  CharCensus census;
  {
    std::unique_ptr<Gfx> drawn = display_page(h, &census, 72, 0);
  }
  PdfTextPlan plan;
  plan.characters = census.seen;
  plan.read = census.seen;
  plan.sideways = census.by_turn[1] + census.by_turn[3] > 0;
  plan.scale = reading_scale(census.median_size());
  census.bands.scale = plan.scale;
  census.bands.raw = census.piled();
  if (census.seen <= kBandCharacters) return plan;
  plan.read = 0;
  cut_into_bands(census, plan);
  return plan;
}

void read_page_text(const PdfPageHandle& h, const PdfTextPlan& plan, const PdfTextPart& part) {
  if (!plan.bands) {
    // The upright text, then the sideways text of either turn, each laid out
    // on the page turned so that it is upright, then the diagonal lines.
    std::vector<RoutedTextDev::Diagonal> diagonal;
    PdfPageText whole;
    for (int quarters : {0, 1, 3}) {
      if (quarters != 0 && !plan.sideways) continue;
      RoutedTextDev dev(quarters, quarters == 0 ? &diagonal : nullptr);
      if (!dev.isOk()) return;
      std::unique_ptr<Gfx> drawn = display_page(h, &dev, 72 * plan.scale, 90 * quarters);
      dev.endPage();
      std::unique_ptr<TextPage, TextPageRelease> text(dev.takeText());
      drawn.reset();
      if (quarters == 0)
        whole = text_of_layout(h, *text, plan.scale);
      else
        append_text(whole, text_of_layout(h, *text, plan.scale, quarters));
    }
    if (whole.width == 0) whole.width = h.shown_width(), whole.height = h.shown_height();
    append_text(whole, diagonal_text(h, diagonal, plan.scale));
    part(0, std::move(whole));
    return;
  }
  for (const std::vector<int32_t>& pass : plan.bands->passes) {
    BandTextDev dev(*plan.bands, pass,
                    [&](int32_t band, TextPage& text) {
                      part(static_cast<std::size_t>(band), plan.bands->raw
                                                               ? text_in_drawn_order(h, text, plan.scale)
                                                               : text_of_layout(h, text, plan.scale));
                    });
    {
      std::unique_ptr<Gfx> drawn = display_page(h, &dev, 72 * plan.scale, 0);
    }
    dev.finish();
  }
}

}  // namespace bm::helper
