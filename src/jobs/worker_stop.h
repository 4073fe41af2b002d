// The stop flag every worker loop reads at the top of each turn, and the
// sleeper the loops wait with: the real one wakes early when the flag is set,
// and tests hand in one that only records the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bm::jobs {

class WorkerStop {
 public:
  // Sets the flag, wakes every wait and runs the on_set actions once.
  void set();
  bool is_set() const { return flag_.load(); }
  // The flag itself, for a wait that polls a cancel flag of its own kind.
  const std::atomic<bool>& flag() const { return flag_; }
  // Runs `action` when the flag is set (at once when it already is): how a
  // job body that waits on something other than this flag is told to stop.
  // Actions run on the thread that sets the flag and must not block.
  void on_set(std::function<void()> action);
  // Waits up to `d` or until the flag is set; returns whether it is set.
  bool wait_for(std::chrono::milliseconds d);
  // The flag as a question a wait asks every few milliseconds (an HTTP
  // client's cancel hook): a long wait outside any job obeys the program's
  // stop through it, holding no action on the flag.
  static std::function<bool()> asker(std::shared_ptr<const WorkerStop> stop);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> actions_;  // guarded by mu_; run once
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds d, WorkerStop& stop) = 0;
};

// Sleeps on the clock, cut short by the stop flag.
std::shared_ptr<Sleeper> system_sleeper();

}  // namespace bm::jobs
