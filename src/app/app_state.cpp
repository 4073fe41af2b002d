// AppState construction and the table of running answers.
#include "app/app_state.h"

#include <algorithm>

#include "core/ids.h"
#include "core/log.h"

namespace bm::app {

// The table and the caller share the flag, so it stays valid for the caller after remove. Adding
// an id again replaces its entry, and cancel then reaches only the newer flag.
std::shared_ptr<std::atomic<bool>> AnswerRequests::add(const std::string& request_id) {
  std::lock_guard lock(mu_);
  auto flag = std::make_shared<std::atomic<bool>>(closed_);
  flags_[request_id] = flag;
  return flag;
}

void AnswerRequests::remove(const std::string& request_id) {
  std::lock_guard lock(mu_);
  flags_.erase(request_id);
  // Wakes wait_empty_for, whose condition can only become true when the last entry goes.
  if (flags_.empty()) empty_cv_.notify_all();
}

bool AnswerRequests::cancel(const std::string& request_id) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(request_id);
  if (it == flags_.end()) return false;
  // Only asks the answer to stop. The entry stays, and keeps counting as running, until remove is
  // called.
  it->second->store(true);
  return true;
}

void AnswerRequests::cancel_all() {
  std::lock_guard lock(mu_);
  // Set under the same lock as the loop, so an answer is either in the table and flagged here or
  // added later with its flag already true.
  closed_ = true;
  for (auto& [id, flag] : flags_) flag->store(true);
}

size_t AnswerRequests::size() const {
  std::lock_guard lock(mu_);
  return flags_.size();
}

bool AnswerRequests::wait_empty_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait releases the mutex, which lets remove take it. The condition is tested first, so an
  // empty table returns true at once.
  return empty_cv_.wait_for(lock, limit, [this] { return flags_.empty(); });
}

// Members are initialised in declaration order, requests_, id_, flag_; the last one uses both
// others, so that order must stay.
RunningAnswer::RunningAnswer(std::shared_ptr<AnswerRequests> requests)
    : requests_(std::move(requests)), id_(uuid_v4()), flag_(requests_->add(id_)) {}

RunningAnswer::~RunningAnswer() { requests_->remove(id_); }

void stop_waits(AppState& state, std::chrono::milliseconds grace,
                const std::function<void(std::chrono::milliseconds)>& commands_settle) {
  state.stop->set();
  if (grace.count() > 0) {
    // One deadline covers both waits: with a grace of 2000 ms, commands that settle in 500 ms
    // leave 1500 ms for the answers. An overrun is raised to zero below, which only checks the
    // table.
    const auto until = std::chrono::steady_clock::now() + grace;
    if (commands_settle) commands_settle(grace);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    (void)state.answer_requests->wait_empty_for(std::max(left, std::chrono::milliseconds(0)));
  }
  // Also when none is left: an answer a late command starts begins cancelled.
  state.answer_requests->cancel_all();
}

std::shared_ptr<AppState> new_app_state(store::ArchiveDbPtr archive,
                                        std::filesystem::path media_folder,
                                        std::shared_ptr<BackgroundWork> background) {
  auto state = std::make_shared<AppState>();
  state->archive = std::move(archive);
  state->media_folder = std::move(media_folder);
  // Shares the workers' own stop flag, so stop_waits reaches them too. This must come before
  // background is moved from on the next line.
  if (background) state->stop = background->stop_flag();
  state->background = std::move(background);
  return state;
}

void BackgroundWork::adopt(std::unique_ptr<jobs::WorkerSet> workers) {
  std::lock_guard lock(mu_);
  workers_ = std::move(workers);
}

void BackgroundWork::stop_and_join() {
  std::unique_ptr<jobs::WorkerSet> workers;
  {
    // Taking the set out under the lock lets the join run without holding it, and a later call
    // finds no workers to join.
    std::lock_guard lock(mu_);
    workers = std::move(workers_);
  }
  // Must precede the join, since the loops end by seeing this flag.
  stop_->set();
  if (!workers) return;
  // Read now because the set is gone after the reset.
  size_t count = workers->started().size();
  workers.reset();  // joins the loops
  log::get("brindlemoor.app")->info("background work stopped threads={}", count);
}

}  // namespace bm::app
