// Drawing a tablet page (an InkPage) as the PNG the archive stores for it: on
// white, or over the page of the document under the ink, which the helper
// program rasterises. When the helper says the document page cannot be drawn,
// the ink is still drawn, on white, with a warning in the log. When the call
// itself fails (its time limit, a crash, a failed start, a picture it could
// not write) nothing is decided about the page: the failure goes to the
// caller, so a loaded machine or a full disk never costs a page its picture
// for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/helper_call.h"
#include "ink/helper_page_run.h"
#include "ink/ink_canvas.h"
#include "ink/rm_lines.h"

namespace bm::ink {

// The page's own answer: drawn, or why it can never be (the inner error).
template <class T>
using PageAnswer = std::expected<T, AppError>;

// The document page (from 1) under a tablet page (from 1). Without a map it
// is the page's own number; with one, the map's entry + 1, or none when the
// page is past the map's end or its entry is negative (nothing under it).
std::optional<int64_t> document_page_under(int64_t page_no, const std::optional<std::vector<int64_t>>& map);

// The strokes over the staged PDF's page (chosen through the redirection map
// when there is one), or on white when there is no PDF, the map says there is
// no document page, or the helper refuses the document page or answers with
// an unusable one. The answer's error is a failure of drawing on white; the
// outer error a helper call that failed (draw_pdf_page_via_helper).
Result<PageAnswer<RenderedPage>> render_ink_page(const std::filesystem::path& helper,
                                     const std::optional<std::filesystem::path>& staged_pdf,
                                     const std::optional<std::vector<int64_t>>& redirection_map, int64_t page_no,
                                     const InkPage& page,
                                     std::chrono::milliseconds helper_limit = kHelperAnswerLimit,
                                     const std::atomic<bool>* cancel = nullptr);

// The PNG the helper program draws of one document page at width x height,
// or, as the answer's error, Msg with the helper's message when it reports
// that it cannot draw the page. The call's own failures: Msg with the
// helper's message when it could not write the PNG (no space, a read-only
// folder); Msg "the sidecar drew no page {} of {}" when it ends without a
// word (a crash); Io when it cannot be started or its file not read; the
// watchdog's message when it does not finish in time; Cancelled once
// `cancel` is set (the helper killed mid-page).
Result<PageAnswer<std::string>> draw_pdf_page_via_helper(const std::filesystem::path& helper, const std::filesystem::path& pdf,
                                             int64_t document_page, uint32_t width, uint32_t height,
                                             std::chrono::milliseconds helper_limit = kHelperAnswerLimit,
                                             const std::atomic<bool>* cancel = nullptr);

// The pages of one PDF drawn at one size by one helper run over a range of
// its pages (see HelperPageRun), up to `last_page` at most, each as the
// caller asks for it: the helper draws no more than one page ahead, and the
// pictures are removed as they are read (and, when the drawer is dropped,
// whatever it drew ahead). Each page's answer is draw_pdf_page_via_helper's
// for it.
class PdfPageDrawer {
 public:
  PdfPageDrawer(const std::filesystem::path& helper, const std::filesystem::path& pdf, uint32_t width,
                uint32_t height, int64_t last_page, std::chrono::milliseconds limit = kHelperAnswerLimit,
                const std::atomic<bool>* cancel = nullptr);
  ~PdfPageDrawer();
  PdfPageDrawer(const PdfPageDrawer&) = delete;
  PdfPageDrawer& operator=(const PdfPageDrawer&) = delete;

  Result<PageAnswer<std::string>> draw(int64_t document_page);

 private:
  std::filesystem::path page_path(int64_t page) const;
  void remove_pictures() const;

  std::filesystem::path pdf_;
  std::string prefix_;               // the run's pictures' names begin with this
  std::filesystem::path out_;        // the run's output argument
  HelperPageRun run_;
};

// The document pages under a notebook's ink, drawn over the staged PDF by
// one PdfPageDrawer per picture size (the pages of a notebook mostly share
// one), kept for the whole notebook, up to `last_page` at most.
class PdfPageDrawers {
 public:
  PdfPageDrawers(std::filesystem::path helper, std::filesystem::path pdf, int64_t last_page,
                 std::chrono::milliseconds limit = kHelperAnswerLimit, const std::atomic<bool>* cancel = nullptr);
  Result<PageAnswer<std::string>> draw(int64_t document_page, uint32_t width, uint32_t height);

 private:
  std::filesystem::path helper_, pdf_;
  int64_t last_page_;
  std::chrono::milliseconds limit_;
  const std::atomic<bool>* cancel_;
  // Oldest first; a size past the few kept ends the oldest's run.
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::unique_ptr<PdfPageDrawer>>> by_size_;
};

// render_ink_page with the document page under the ink drawn by `under`
// (none: on white), not by a helper call of its own.
Result<PageAnswer<RenderedPage>> render_ink_page(PdfPageDrawers* under,
                                                 const std::optional<std::vector<int64_t>>& redirection_map,
                                                 int64_t page_no, const InkPage& page);

}  // namespace bm::ink
