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

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};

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
  // The same file through poppler's glib interface, for drawing; opened on
  // first use.
  std::unique_ptr<PopplerDocument, GObjectUnref> glib;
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

// The page through poppler's glib interface, for drawing. The glib document
// is opened once per source; a caller that draws in a child process calls
// this first in the parent, so each child finds the document open.
Result<std::unique_ptr<PopplerPage, GObjectUnref>> glib_page(const PdfPageHandle& page);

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
};
// Counts the page's characters (one pass over its content, nothing laid out).
PdfTextPlan plan_page_text(const PdfPageHandle& page);

// One part of the page's text; `index` is its place in reading order (parts
// may come in any order, and a part may come in pieces, to be joined in the
// order they come).
using PdfTextPart = std::function<void(std::size_t index, PdfPageText&& part)>;
void read_page_text(const PdfPageHandle& page, const PdfTextPlan& plan, const PdfTextPart& part);

}  // namespace bm::helper
