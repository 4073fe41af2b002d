// Thread per job, reaped lazily.
#include "core/blocking_pool.h"

namespace bm {

void BlockingPool::spawn(std::function<void()> job) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([job = std::move(job), ended] {
                                job();
                                ended->store(true);
                              }),
                              ended});
  }
  for (auto& w : finished) w.thread.join();
}

void BlockingPool::join_all() {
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

size_t BlockingPool::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& w : workers_)
    if (!w.ended->load()) ++n;
  return n;
}

}  // namespace bm
