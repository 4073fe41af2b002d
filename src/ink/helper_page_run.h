// One helper run over a range of pages of a PDF ("pdf-text" or "pdf-page"
// with a "first-last" page argument), read one page's reply at a time as the
// caller goes through its pages. A long PDF is then opened by one helper, not
// by one per page, so a page costs the same at its end as at its start.
//
// The caller asks for pages in the order it needs them; a page behind the
// run, or past where it ended, starts a new run at that page. Each page's
// reply must arrive within the limit from when it is asked for (a run of
// 20,000 pages takes far longer than one page may), and the job's cancel ends
// the run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/child_process.h"
#include "core/helper_call.h"
#include "core/json.h"

namespace bm::ink {

// What the run said about one page: its reply line, or the helper's word on
// why it has none (the page's own error line, or the error line of a run that
// ended before it). Both empty: the run ended, or went past the page, without
// a word on it.
struct PageReply {
  std::optional<Json> answer;
  std::optional<std::string> error;
};

class HelperPageRun {
 public:
  // The arguments of a run that starts at page `first`.
  using Arguments = std::function<std::vector<std::string>(int64_t first)>;

  // `paced`: the helper takes each page after a run's first only when asked
  // (a line on its stdin), so it never draws far ahead of what is read.
  HelperPageRun(std::filesystem::path helper, std::string answer_type, Arguments arguments, bool paced,
                std::chrono::milliseconds limit, const std::atomic<bool>* cancel);

  // Io when the helper cannot be started; helper_timeout_error when the
  // page's line does not come within the limit; Cancelled once `cancel` is
  // set. Either failure kills the run; the next call starts another.
  Result<PageReply> page(int64_t page_no);

  // The first page of the run under way (0 before any), and the page it
  // answers next: what a caller that cleans up after it must know.
  int64_t run_first() const { return first_; }
  int64_t run_next() const { return next_; }
  // Ends the run under way (killing the helper), as destruction does.
  void stop();

 private:
  Status start(int64_t first);
  // The next reply line of the run, or none at its end.
  Result<std::optional<Json>> next_line();
  void ask_for_next_page();

  std::filesystem::path helper_;
  std::string answer_type_;
  Arguments arguments_;
  bool paced_;
  std::chrono::milliseconds limit_;
  const std::atomic<bool>* cancel_;

  std::optional<ChildProcess> child_;
  bool ended_ = false;
  int64_t first_ = 0;
  int64_t next_ = 0;
  std::optional<Json> pending_;      // a later page's line, read while looking for an earlier one
  std::optional<std::string> fatal_;  // the run's own error line
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace bm::ink
