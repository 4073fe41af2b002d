// The scan beside the text arms and the hand-off of its query vector.
#include "search/vector_scan_beside.h"

#include <system_error>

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

void VectorScanBeside::start(const VectorArmPlan& plan, std::shared_ptr<QueryVectorHandoff> handoff) {
  if (plan.step != VectorArmPlan::Step::Scan || scan_.valid()) return;
  try {
    scan_ = std::async(std::launch::async, [&plan, handoff]() -> std::optional<std::vector<int64_t>> {
      const QueryVector* query = handoff->wait();
      if (!query) return std::nullopt;
      // Out of memory here must not reach the destructor's join: the arm
      // then scans on the connection's thread, where a failure is reported.
      try {
        return scan_planned(plan, *query);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    });
    handoff_ = std::move(handoff);
  } catch (const std::system_error&) {
    // No thread to be had: the arm scans on the connection's thread after the text arms.
  }
}

std::optional<std::vector<int64_t>> VectorScanBeside::join() {
  if (!scan_.valid()) return std::nullopt;
  handoff_->give_up();
  return scan_.get();
}

}  // namespace bm::search
