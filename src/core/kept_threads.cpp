// Kept threads and the hand-over of one run's parts to them.
#include "core/kept_threads.h"

#include <algorithm>
#include <system_error>

namespace bm {

KeptThreads::~KeptThreads() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void KeptThreads::work(size_t index, uint64_t seen) {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (index >= taking_part_) continue;
    const auto* task = task_;
    guard.unlock();
    std::exception_ptr failed;
    try {
      (*task)(index);
    } catch (...) {
      failed = std::current_exception();
    }
    guard.lock();
    if (failed && !failed_) failed_ = failed;
    if (--running_ == 0) done_.notify_all();
  }
}

void KeptThreads::run(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  std::lock_guard one_at_a_time(run_lock_);
  while (threads_.size() + 1 < count) {
    try {
      // Only this call moves the generation: the new thread waits for the next.
      const size_t index = threads_.size() + 1;
      threads_.emplace_back([this, index, seen = generation_] { work(index, seen); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one takes those parts
    }
  }
  const size_t helped = std::min(count, threads_.size() + 1);
  {
    std::lock_guard guard(lock_);
    task_ = &task;
    taking_part_ = helped;
    running_ = helped - 1;
    failed_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  std::exception_ptr failed;
  try {
    task(0);
    for (size_t index = helped; index < count; ++index) task(index);
  } catch (...) {
    failed = std::current_exception();
  }
  std::unique_lock guard(lock_);
  done_.wait(guard, [&] { return running_ == 0; });
  if (!failed) failed = failed_;
  if (failed) std::rethrow_exception(failed);
}

}  // namespace bm
