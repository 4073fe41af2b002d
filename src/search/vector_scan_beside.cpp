// The scan beside the search's other work and the hand-off of its query vector.
#include "search/vector_scan_beside.h"

#include <system_error>
#include <utility>

namespace bm::search {

void QueryVectorHandoff::put(const std::optional<QueryVector>& vector) {
  {
    std::lock_guard guard(lock_);
    vector_ = vector;
    put_ = true;
  }
  changed_.notify_all();
}

void QueryVectorHandoff::give_up() {
  {
    std::lock_guard guard(lock_);
    given_up_ = true;
  }
  changed_.notify_all();
}

const QueryVector* QueryVectorHandoff::wait() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return put_ || given_up_; });
  return put_ && vector_ ? &*vector_ : nullptr;
}

const QueryVector* QueryVectorHandoff::vector_now() {
  std::lock_guard guard(lock_);
  return put_ && vector_ ? &*vector_ : nullptr;
}

namespace {

// Out of memory in a scan must not end the thread: the caller is told
// none, and scans on its own thread, where a failure is reported.
std::optional<std::vector<int64_t>> scan_or_none(const VectorArmPlan& plan, const QueryVector& query) {
  try {
    return scan_planned(plan, query);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

VectorScanBeside::~VectorScanBeside() {
  handoff_->give_up();
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VectorScanBeside::start() {
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    // No thread to be had: take scans on the caller's thread.
  }
}

void VectorScanBeside::serve() {
  const QueryVector* query = handoff_->wait();
  if (!query) return;
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return stopping_ || (plan_ && !scanned_once_); });
  if (stopping_) return;
  const VectorArmPlan* plan = plan_;
  scanning_ = true;
  guard.unlock();
  auto found = scan_or_none(*plan, *query);
  guard.lock();
  found_ = std::move(found);
  scanning_ = false;
  scanned_once_ = true;
  changed_.notify_all();
}

VectorScanBeside::Offer VectorScanBeside::offer(const VectorArmPlan& plan) {
  if (plan.step != VectorArmPlan::Step::Scan) return Offer(nullptr);
  {
    std::lock_guard guard(lock_);
    plan_ = &plan;
  }
  changed_.notify_all();
  return Offer(this);
}

std::optional<std::vector<int64_t>> VectorScanBeside::take_back() {
  std::unique_lock guard(lock_);
  const VectorArmPlan* plan = plan_;
  plan_ = nullptr;
  if (!plan) return std::nullopt;
  if (scanning_ || scanned_once_) {
    changed_.wait(guard, [&] { return !scanning_; });
    return std::exchange(found_, std::nullopt);
  }
  // Not begun: the thread, when it wakes, finds no plan.
  guard.unlock();
  const QueryVector* query = handoff_->vector_now();
  if (!query) return std::nullopt;
  return scan_or_none(*plan, *query);
}

}  // namespace bm::search
