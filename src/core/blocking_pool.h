// Work that blocks for a long time (an answer streaming from a model) runs
// here, one thread per job, so it never holds a thread of the task pool.
// Finished threads are joined as new jobs start; the rest at join_all.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bm {

class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join_all(); }

  // Starts the job on a thread of its own and returns at once.
  void spawn(std::function<void()> job);
  // Waits for every job started so far.
  void join_all();
  // Jobs started and not yet ended.
  size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace bm
