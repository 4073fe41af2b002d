// A serial work queue on its own thread: tasks run one at a time in the order
// they were posted. The microphone source runs its rebuilds, warnings and lid
// checks on one so they never overlap.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <chrono>

namespace bm::helper {

class SerialQueue {
 public:
  SerialQueue();
  // Tasks not yet started are dropped; a running one is waited for.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);
  // Blocks until every task posted before this call has run. Not from a task.
  void drain();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::thread thread_;
};

// Repeating timers that all fire on one thread, so their ticks never overlap.
// Deadlines are counted from the start, so ticks do not drift.
class TimerThread {
 public:
  TimerThread() = default;
  ~TimerThread() { cancel(); }
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Adds a timer whose first fire is one period from start(). Before start() only.
  void every(std::chrono::nanoseconds period, std::function<void()> tick);
  void start();
  // Stops the timers and waits for a tick in progress. Not from a tick.
  void cancel();

 private:
  struct Timer {
    std::chrono::nanoseconds period;
    std::function<void()> tick;
    std::chrono::steady_clock::time_point next;
  };
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Timer> timers_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace bm::helper
