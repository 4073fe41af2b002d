// Work that blocks for a long time (an answer streaming from a model, a
// request waiting on a slow server) runs here, on a thread of its own, so it
// never holds a thread that quick work needs. With a thread limit, jobs past
// it wait in order and run on the first thread that frees up. Finished
// threads are joined as new jobs start; the rest at join_all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bm {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = std::numeric_limits<size_t>::max())
      : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join_all(); }

  // Starts the job on a thread of its own (or queues it behind the limit)
  // and returns at once.
  void spawn(std::function<void()> job);
  // Waits for every job started so far, queued ones included.
  void join_all();
  // Waits until no job is running or queued, at most `limit`; true when idle.
  bool wait_idle_for(std::chrono::milliseconds limit);
  // Jobs started or queued and not yet ended.
  size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Runs the job, then queued jobs until none is left.
  void drain(std::function<void()> job, const std::shared_ptr<std::atomic<bool>>& ended);

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::list<Worker> workers_;                 // guarded by mu_
  std::deque<std::function<void()>> queued_;  // guarded by mu_
  size_t busy_ = 0;                           // threads inside drain, guarded by mu_
};

}  // namespace bm
