// Opening one page of a PDF for pdf-page and pdf-text, with the checks and
// error texts both share (each names its own subcommand), and what both need
// of the page beyond poppler's glib interface: its boxes and rotation, the
// image sizes it would decode, and its text on the page as it is shown. Poppler's
// core classes stay inside the .cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <poppler.h>

#include "core/app_error.h"
#include "core/unique_fd.h"

class PDFDoc;
class Page;

namespace bm::helper {

// A rectangle in PDF page space (points, y up).
struct PdfBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width() const { return x2 - x1; }
  double height() const { return y2 - y1; }
};

struct PdfDocDeleter {
  void operator()(PDFDoc* d) const;
};

// An open PDF. A call over a range of pages reads every page from this one
// opening: poppler walks its page tree once, not once per page.
struct PdfFile {
  UniqueFd file;  // the PDF, checked to be a regular file
  std::unique_ptr<PDFDoc, PdfDocDeleter> document;
  int page_count = 0;
  int64_t released = 0;  // pages let go of, from the first (release_pages_before)
};

struct PdfPageHandle {
  std::shared_ptr<PdfFile> source;
  Page* page = nullptr;  // owned by the source's document
  int64_t number = 0;    // from 1
  int page_count = 0;
  PdfBox crop;
  PdfBox media;
  int rotate = 0;  // the page's /Rotate: 0, 90, 180 or 270

  // The crop box's size on the page as a viewer shows it, turned by rotate.
  double shown_width() const { return rotate % 180 == 0 ? crop.width() : crop.height(); }
  double shown_height() const { return rotate % 180 == 0 ? crop.height() : crop.width(); }
};

// `command` prefixes every message ("pdf-page", "pdf-text"); the checks run in
// order: page number, opening (a path that is not a regular file is refused
// at once), page count, loading, empty crop box.
Result<PdfPageHandle> open_pdf_page(std::string_view command, const std::string& path,
                                    const std::string& page_arg);

// The opening alone, with its message ("{command}: could not open {path} as a
// PDF").
Result<std::shared_ptr<PdfFile>> open_pdf_file(std::string_view command, const std::string& path);
// A page of an open PDF, with the checks after the opening: page count,
// loading, empty crop box.
Result<PdfPageHandle> open_pdf_page(std::string_view command, const std::shared_ptr<PdfFile>& source,
                                    int64_t number);

// Lets go of what the document holds of its pages before `number`, which a
// reader going through the pages in order never asks for again. Poppler keeps
// every page it has walked past for as long as the document is open (about
// 1.5 KB each) and has no call that drops them: a range over 20,000 pages
// would grow by 30 MB. A page let go of no longer loads from this opening.
void release_pages_before(PdfFile& source, int64_t number);

// Rows of a drawn page: four bytes a pixel, as cairo's RGB24 holds them
// (blue, green, red, unused), `stride` bytes from one row to the next.
struct PdfPixels {
  unsigned char* data = nullptr;
  int width = 0, height = 0, stride = 0;
};
// Draws the page as a viewer shows it (its annotations included) onto white:
// the crop box, turned by the page's /Rotate, fills a width x height bitmap
// exactly, the two axes scaled apart. `use` is given the pixels while they
// exist. The drawing is poppler's own rasteriser over this document, so no
// second opening of the file keeps its pages.
Status draw_page_pixels(const PdfPageHandle& page, int width, int height,
                        const std::function<Status(const PdfPixels&)>& use);

// One image the page draws: its size in pixels as declared, before decoding,
// and that of the mask decoded with it (0 x 0 without one).
struct PdfImageSize {
  int64_t width = 0;
  int64_t height = 0;
  int64_t mask_width = 0;
  int64_t mask_height = 0;
  // Where it lands: its bounding box in points on the unturned page, from
  // the media box's top-left corner, y down.
  PdfBox placed;
  // Pixels decoded together; a size that makes no sense counts as none.
  int64_t pixels() const {
    auto area = [](int64_t w, int64_t h) { return w > 0 && h > 0 ? w * h : 0; };
    return area(width, height) + area(mask_width, mask_height);
  }
};
// Every image, image mask and soft mask the page draws, its annotations'
// appearances included, without decoding any of them.
std::vector<PdfImageSize> page_image_sizes(const PdfPageHandle& page);

// The page's text as poppler lays it out on the page as it is shown (turned
// by its /Rotate), taking in text outside the crop box (as far as the media
// box): the text, written from the same words as the rectangles, and one
// rectangle per code point of it (line breaks and the blanks between words
// that stand apart included), in points from the top-left corner of the crop
// box as shown, y down, with the quarter turn of the word each code point
// belongs to (0 upright, 1 read downwards, 2 upside down, 3 read upwards).
// Within a word the code points follow its direction; right-to-left text
// comes in the order it is drawn on the line, not in reading order.
struct PdfPageText {
  std::string text;
  std::vector<PopplerRectangle> rects;
  std::vector<int> turns;
  double width = 0, height = 0;  // the crop box as shown
};

struct PdfTextBands;

// How a page's text is read: whole, or, for a page with more characters than
// one layout takes well, in parts (bands across its lines' direction, top to
// bottom, then those of its sideways lines, left to right), each laid out on
// its own. A page of millions of characters is read only as far as a bound;
// `read` says how many of its characters that is.
struct PdfTextPlan {
  int64_t characters = 0;  // on the page
  int64_t read = 0;
  std::size_t parts = 1;
  bool sideways = false;  // some of its text is turned a quarter
  double scale = 1;       // device units per point of the layout
  std::shared_ptr<const PdfTextBands> bands;  // none: the page is read whole
  std::vector<int64_t> part_characters;      // the characters of each band, in reading order
};
// Counts the page's characters (one pass over its content, nothing laid out).
PdfTextPlan plan_page_text(const PdfPageHandle& page);

// One part of the page's text; `index` is its place in reading order (parts
// may come in any order, and a part may come in pieces, to be joined in the
// order they come).
using PdfTextPart = std::function<void(std::size_t index, PdfPageText&& part)>;
void read_page_text(const PdfPageHandle& page, const PdfTextPlan& plan, const PdfTextPart& part);

}  // namespace bm::helper
