// The page-by-page reader of a helper run. Lines that are no reply (the
// helper's diagnostics) are passed over, as for a one-page call.
#include "ink/helper_page_run.h"

#include <signal.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/helper_reply.h"

namespace bm::ink {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for a line looks at the job's cancel.
constexpr std::chrono::milliseconds kLook{50};

// A reply line is at most the text of one page with its boxes.
constexpr std::size_t kMaxReplyLine = kMaxPageTextReply;

std::optional<int64_t> page_of(const Json& line) {
  auto it = line.find("page");
  if (it == line.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return it->get<int64_t>();
}

}  // namespace

HelperPageRun::HelperPageRun(fs::path helper, std::string answer_type, Arguments arguments, bool paced,
                             std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
    : helper_(std::move(helper)),
      answer_type_(std::move(answer_type)),
      arguments_(std::move(arguments)),
      paced_(paced),
      limit_(limit),
      cancel_(cancel) {}

void HelperPageRun::stop() {
  if (child_ && !child_->reaped()) {
    child_->kill(SIGKILL);
    (void)child_->wait(std::chrono::seconds(5));
  }
  child_.reset();
  ended_ = true;
  pending_.reset();
}

Status HelperPageRun::start(int64_t first) {
  stop();
  ChildSpec spec;
  spec.program = helper_.string();
  spec.args = arguments_(first);
  spec.stdin_mode = paced_ ? ChildStream::Pipe : ChildStream::Null;
  spec.stderr_mode = ChildStream::Null;
  BM_TRY(ChildProcess child, ChildProcess::spawn(spec));
  child_.emplace(std::move(child));
  ended_ = false;
  first_ = first;
  next_ = first;
  fatal_.reset();
  return {};
}

Result<std::optional<Json>> HelperPageRun::next_line() {
  if (pending_) return std::exchange(pending_, std::nullopt);
  for (;;) {
    if (cancel_ && cancel_->load()) {
      stop();
      return fail(AppError::cancelled());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      stop();
      return fail(helper_timeout_error(limit_));
    }
    BM_TRY(ChildProcess::LineWait got, child_->wait_for_line(std::min(left, kLook), kMaxReplyLine));
    if (got.ended) {
      ended_ = true;
      (void)child_->wait(std::chrono::seconds(5));
      return std::optional<Json>();
    }
    if (!got.line) continue;
    if (auto line = parse_helper_line(*got.line)) return line;
  }
}

void HelperPageRun::ask_for_next_page() {
  if (paced_ && child_ && !ended_) (void)child_->write_stdin("\n", limit_);
}

Result<PageReply> HelperPageRun::page(int64_t page_no) {
  if (!child_ || ended_ || page_no < next_) {
    BM_TRY_STATUS(start(page_no));
  }
  deadline_ = Clock::now() + limit_;
  for (;;) {
    BM_TRY(std::optional<Json> line, next_line());
    if (!line) return PageReply{std::nullopt, fatal_};
    const std::string type = json_string_member(*line, "type").value_or("");
    const bool is_error = type == "error";
    if (!is_error && type != answer_type_) continue;
    std::optional<int64_t> at = page_of(*line);
    if (is_error && !at) {
      // The run's own failure: it ends after this line.
      fatal_ = json_string_member(*line, "message");
      continue;
    }
    const int64_t p = at.value_or(page_no);
    if (p > page_no) {
      // The run went past the page without a word on it.
      pending_ = std::move(line);
      next_ = p;
      return PageReply{};
    }
    ask_for_next_page();
    if (p < page_no) continue;
    next_ = page_no + 1;
    if (is_error) return PageReply{std::nullopt, json_string_member(*line, "message").value_or("")};
    return PageReply{std::move(line), std::nullopt};
  }
}

}  // namespace bm::ink
