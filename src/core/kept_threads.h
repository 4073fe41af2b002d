// Threads kept from one call to the next for work split into parts: where a
// search splits a pass over memory several ways, starting five threads for
// each one cost it about a fifth of a millisecond. Started as they are first
// needed, stopped and joined with the object; one run at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bm {

class KeptThreads {
 public:
  KeptThreads() = default;
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;
  ~KeptThreads();

  // task(0) on the calling thread and task(1) to task(count - 1) on kept
  // threads (the caller takes those it finds no thread for), returning once
  // every one is done; what a task throws is thrown here after that. A
  // second caller waits for the first run to end.
  void run(size_t count, const std::function<void(size_t)>& task);

 private:
  void work(size_t index, uint64_t seen);

  std::mutex run_lock_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(size_t)>* task_ = nullptr;
  uint64_t generation_ = 0;
  size_t taking_part_ = 0;  // tasks 1 to taking_part_ - 1 run on kept threads
  size_t running_ = 0;
  std::exception_ptr failed_;
  bool stopping_ = false;
};

}  // namespace bm
