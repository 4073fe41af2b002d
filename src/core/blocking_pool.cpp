// Thread per job up to the limit, reaped lazily; a thread that ends its job
// takes the next queued one before it ends.
#include "core/blocking_pool.h"

namespace bm {

// Runs each job on a thread of its own, or queues it once busy_ has reached the limit. A worker
// checks the queue and lowers busy_ under the one lock that spawn also holds, so a job is not
// queued after the last worker has decided to leave. The ended flag marks threads that spawn can
// join without waiting for a job.
void BlockingPool::drain(std::function<void()> job, const std::shared_ptr<std::atomic<bool>>& ended) {
  for (;;) {
    job();
    std::lock_guard lock(mu_);
    if (queued_.empty()) {
      --busy_;
      ended->store(true);
      if (busy_ == 0) idle_cv_.notify_all();
      return;
    }
    job = std::move(queued_.front());
    queued_.pop_front();
  }
}

void BlockingPool::spawn(std::function<void()> job) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    if (busy_ >= max_threads_) {
      queued_.push_back(std::move(job));
    } else {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      ++busy_;
      workers_.push_back(Worker{std::thread([this, job = std::move(job), ended]() mutable {
                                  drain(std::move(job), ended);
                                }),
                                ended});
    }
  }
  // Joined after the lock is released, so a thread still on its way out does not hold up other
  // users of the pool.
  for (auto& w : finished) w.thread.join();
}

void BlockingPool::join_all() {
  // Repeats because a job may spawn another while its own worker is being joined.
  for (;;) {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    if (all.empty()) return;
    for (auto& w : all) w.thread.join();
  }
}

bool BlockingPool::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, limit, [this] { return busy_ == 0; });
}

size_t BlockingPool::running() const {
  std::lock_guard lock(mu_);
  return busy_ + queued_.size();
}

}  // namespace bm
