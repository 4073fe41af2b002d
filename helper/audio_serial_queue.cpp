// SerialQueue and TimerThread.
#include "helper/audio_serial_queue.h"

#include <algorithm>

namespace bm::helper {

// The thread starts during construction, so the members run() uses must be declared before
// thread_.
SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

// Tasks still queued are discarded, while one already running is waited for. Destroying the queue
// from its own task would make the thread join itself.
SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

// Posts a marker and waits for it; as tasks run in order, everything posted earlier has finished
// by then. It must not be called from a task on this queue, which would wait for itself.
void SerialQueue::drain() {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  post([&] {
    // Notifying under the lock keeps the caller from returning and destroying these locals while
    // notify_all is still using them.
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (quit_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task may post further tasks.
    task();
  }
}

// Call this before start only: the thread reads the list, and adding a timer could invalidate the
// iterator it holds.
void TimerThread::every(std::chrono::nanoseconds period, std::function<void()> tick) {
  timers_.push_back({period, std::move(tick), {}});
}

void TimerThread::start() {
  auto now = std::chrono::steady_clock::now();
  for (auto& t : timers_) t.next = now + t.period;
  thread_ = std::thread([this] { run(); });
}

// Can be called again or without a start, thanks to the joinable test, but not from a tick, since
// the thread cannot join itself.
void TimerThread::cancel() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TimerThread::run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    auto due = std::min_element(timers_.begin(), timers_.end(),
                                [](const Timer& a, const Timer& b) { return a.next < b.next; });
    if (due == timers_.end()) return;
    // Returns true only when quitting; a timeout falls through to the tick.
    if (wake_.wait_until(lock, due->next, [&] { return quit_; })) return;
    // Counts from the planned time, not the wake-up, so small delays do not add up. With a 100 ms
    // period due at 100, waking at 250 gives 200 and a tick at once, while waking at 350 moves the
    // next one to 450.
    due->next += due->period;
    // After a long stall start afresh rather than firing a burst of catch-up ticks.
    auto now = std::chrono::steady_clock::now();
    if (due->next + due->period < now) due->next = now + due->period;
    lock.unlock();
    due->tick();
    lock.lock();
  }
}

}  // namespace bm::helper
