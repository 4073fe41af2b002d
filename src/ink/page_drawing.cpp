// The page road: which document page lies under a tablet page, the helper
// program's pdf-page call for it (under the helper watchdog, its PNG in the
// process's private temporary folder), and the fall-back to white.
#include "ink/page_drawing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/helper_reply.h"
#include "core/log.h"
#include "core/private_temp.h"

namespace bm::ink {
namespace fs = std::filesystem;
namespace {

std::atomic<uint64_t> g_page_counter{0};

// Largest PNG accepted from the helper: an 8000 x 8000 page of noise with
// alpha, stored, is about 256 MB.
constexpr size_t kMaxHelperPng = 300u << 20;

// The helper's two messages for an output file it could not write (each
// followed by the reason).
bool says_output_unwritten(std::string_view message, const fs::path& out) {
  return message.starts_with(fmt::format("pdf-page: could not write to {}", out.string())) ||
         message.starts_with(fmt::format("pdf-page: writing {} failed", out.string()));
}

// The page's answer from a drawing of the document page under it.
using DocumentPageDraw = std::function<Result<PageAnswer<std::string>>(int64_t document_page, uint32_t width,
                                                                       uint32_t height)>;

// The strokes over the document page under them, or on white when there is
// none or it cannot be drawn (the outer error: a drawing that failed for now).
Result<PageAnswer<RenderedPage>> render_over(const DocumentPageDraw* draw,
                                             const std::optional<std::vector<int64_t>>& redirection_map,
                                             int64_t page_no, const InkPage& page) {
  auto on_white = [&] { return PageAnswer<RenderedPage>(draw_ink_on_white(page)); };
  if (!draw) return on_white();
  auto under = document_page_under(page_no, redirection_map);
  if (!under) return on_white();
  const int64_t document_page = *under;
  BM_TRY(PageAnswer<std::string> png,
         (*draw)(document_page, canvas_side(page.paper_width), canvas_side(page.paper_height)));
  // A page the helper cannot draw, or a picture of the wrong size, leaves
  // the ink on white.
  PageAnswer<RenderedPage> over =
      png ? PageAnswer<RenderedPage>(draw_ink_over_png(*png, page)) : PageAnswer<RenderedPage>(std::unexpected(png.error()));
  if (over) return over;
  log::get("brindlemoor.ink")
      ->warn("drawing the page under the ink failed page={} pdf_page={} error={}", page_no, document_page,
             over.error().message());
  return on_white();
}

}  // namespace

std::optional<int64_t> document_page_under(int64_t page_no, const std::optional<std::vector<int64_t>>& map) {
  if (!map) return page_no;
  if (page_no < 1 || static_cast<uint64_t>(page_no - 1) >= map->size()) return std::nullopt;
  int64_t entry = (*map)[static_cast<size_t>(page_no - 1)];
  if (entry < 0 || entry == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return entry + 1;
}

namespace {

// The picture the helper said it drew, or what its word on the page means:
// a page that can never be drawn (the answer's error) or a call that failed
// for now (the outer error).
Result<PageAnswer<std::string>> page_picture(const PageReply& reply, const fs::path& out, const fs::path& pdf,
                                             int64_t document_page) {
  if (reply.answer) {
    BM_TRY(std::string png, read_private_temp_file(out, kMaxHelperPng));
    return PageAnswer<std::string>(std::move(png));
  }
  // Only the helper's own word says the page cannot be drawn; silence is a
  // crash, which another try may get past. Its word that the picture could
  // not be written (a full or read-only temporary folder) says nothing about
  // the page either: it fails the call, so the page is drawn again later.
  if (reply.error && !says_output_unwritten(*reply.error, out))
    return PageAnswer<std::string>(std::unexpected(AppError::msg(*reply.error)));
  if (reply.error) return fail(AppError::msg(*reply.error));
  return fail(AppError::msg(fmt::format("the sidecar drew no page {} of {}", document_page, pdf.string())));
}

}  // namespace

Result<PageAnswer<std::string>> draw_pdf_page_via_helper(const fs::path& helper, const fs::path& pdf, int64_t document_page,
                                             uint32_t width, uint32_t height, std::chrono::milliseconds helper_limit,
                                             const std::atomic<bool>* cancel) {
  BM_TRY(fs::path out_path,
         private_temp_path(fmt::format("brindlemoor-{}-{}-page-{}.png", ::getpid(), g_page_counter.fetch_add(1),
                                       document_page)));
  TempFile out(out_path);  // removed on every path, whatever the helper left there
  auto called = run_helper_call(helper,
                                {"pdf-page", pdf.string(), std::to_string(document_page), out_path.string(),
                                 std::to_string(width), std::to_string(height)},
                                {}, helper_limit, HelperStderr::Drop, cancel);
  if (!called || !called->exit.success()) remove_helper_part_files(out_path);  // killed mid-write
  BM_TRY(ChildOutput run, std::move(called));
  HelperReply reply = read_helper_reply(run.stdout_text, "pdf-page");
  return page_picture(PageReply{std::move(reply.answer), std::move(reply.error)}, out.path(), pdf, document_page);
}

PdfPageDrawer::PdfPageDrawer(const fs::path& helper, const fs::path& pdf, uint32_t width, uint32_t height,
                             int64_t last_page, std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
    : pdf_(pdf),
      prefix_(fmt::format("brindlemoor-{}-{}-pages", ::getpid(), g_page_counter.fetch_add(1))),
      run_(
          helper, "pdf-page",
          [this, width, height, last_page](int64_t first) {
            return std::vector<std::string>{"pdf-page", pdf_.string(),
                                            fmt::format("{}-{}", first, std::max(first, last_page)), out_.string(),
                                            std::to_string(width), std::to_string(height)};
          },
          true, limit, cancel) {
  // The folder is made here when it can be; a failure shows at the first page.
  if (auto dir = private_temp_dir()) out_ = *dir / (prefix_ + ".png");
}

PdfPageDrawer::~PdfPageDrawer() {
  run_.stop();
  remove_pictures();
}

fs::path PdfPageDrawer::page_path(int64_t page) const {
  return out_.parent_path() / fmt::format("{}-{}.png", prefix_, page);
}

// Every picture of this drawer's runs, and the part files of one killed
// while it wrote.
void PdfPageDrawer::remove_pictures() const {
  if (out_.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(out_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix_) || name.starts_with("." + prefix_)) ::unlink(it->path().c_str());
  }
}

Result<PageAnswer<std::string>> PdfPageDrawer::draw(int64_t document_page) {
  if (out_.empty()) {
    BM_TRY(out_, private_temp_path(prefix_ + ".png"));
  }
  auto reply = run_.page(document_page);
  if (!reply) {
    remove_pictures();  // killed mid-write
    return fail(reply.error());
  }
  const fs::path out = page_path(document_page);
  auto picture = page_picture(*reply, out, pdf_, document_page);
  ::unlink(out.c_str());
  if (!reply->answer) remove_helper_part_files(out);
  return picture;
}

Result<PageAnswer<RenderedPage>> render_ink_page(const fs::path& helper, const std::optional<fs::path>& staged_pdf,
                                                 const std::optional<std::vector<int64_t>>& redirection_map,
                                                 int64_t page_no, const InkPage& page,
                                                 std::chrono::milliseconds helper_limit,
                                                 const std::atomic<bool>* cancel) {
  if (!staged_pdf) return render_over(nullptr, redirection_map, page_no, page);
  const DocumentPageDraw draw = [&](int64_t document_page, uint32_t w, uint32_t h) {
    return draw_pdf_page_via_helper(helper, *staged_pdf, document_page, w, h, helper_limit, cancel);
  };
  return render_over(&draw, redirection_map, page_no, page);
}

PdfPageDrawers::PdfPageDrawers(fs::path helper, fs::path pdf, int64_t last_page, std::chrono::milliseconds limit,
                               const std::atomic<bool>* cancel)
    : helper_(std::move(helper)), pdf_(std::move(pdf)), last_page_(last_page), limit_(limit), cancel_(cancel) {}

Result<PageAnswer<std::string>> PdfPageDrawers::draw(int64_t document_page, uint32_t width, uint32_t height) {
  constexpr size_t kSizesKept = 4;
  const std::pair<uint32_t, uint32_t> size{width, height};
  auto it = std::find_if(by_size_.begin(), by_size_.end(), [&](const auto& e) { return e.first == size; });
  if (it == by_size_.end()) {
    if (by_size_.size() == kSizesKept) by_size_.erase(by_size_.begin());
    by_size_.emplace_back(size,
                          std::make_unique<PdfPageDrawer>(helper_, pdf_, width, height, last_page_, limit_, cancel_));
    it = std::prev(by_size_.end());
  }
  return it->second->draw(document_page);
}

Result<PageAnswer<RenderedPage>> render_ink_page(PdfPageDrawers* under,
                                                 const std::optional<std::vector<int64_t>>& redirection_map,
                                                 int64_t page_no, const InkPage& page) {
  if (!under) return render_over(nullptr, redirection_map, page_no, page);
  const DocumentPageDraw draw = [under](int64_t document_page, uint32_t w, uint32_t h) {
    return under->draw(document_page, w, h);
  };
  return render_over(&draw, redirection_map, page_no, page);
}

}  // namespace bm::ink
