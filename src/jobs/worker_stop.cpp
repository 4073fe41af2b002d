// The stop flag and the clock sleeper.
#include "jobs/worker_stop.h"

namespace bm::jobs {

// Carries one stop signal to polling loops, timed waits and registered actions. The mutex orders
// set against on_set, so an action is either queued in time for set to run it or runs at once on
// its caller's thread. Both run actions after unlocking, so an action may use this object again.
void WorkerStop::set() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    // Changed under the mutex so that a waiter between its check and its sleep cannot miss the
    // wake.
    flag_.store(true);
    actions.swap(actions_);
  }
  cv_.notify_all();
  for (auto& action : actions) action();
}

void WorkerStop::on_set(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    if (!flag_.load()) {
      actions_.push_back(std::move(action));
      return;
    }
  }
  action();
}

bool WorkerStop::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return flag_.load(); });
}

std::function<bool()> WorkerStop::asker(std::shared_ptr<const WorkerStop> stop) {
  if (!stop) return nullptr;
  return [stop = std::move(stop)] { return stop->is_set(); };
}

namespace {
class StopAwareSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds d, WorkerStop& stop) override { stop.wait_for(d); }
};
}  // namespace

std::shared_ptr<Sleeper> system_sleeper() {
  static auto sleeper = std::make_shared<StopAwareSleeper>();
  return sleeper;
}

}  // namespace bm::jobs
