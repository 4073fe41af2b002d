// The watch a job body runs beside a long wait (an upload, a download): from
// a thread of its own it sets the job's cancel flag once the job's row stops
// being "running" (a cancel from the queue, or the row removed) or the
// workers are told to stop, so a transfer to a peer that went silent ends
// within a poll instead of at its own time limit. The body's own checks still
// decide what is recorded; the flag only cuts the wait short.
//
// Usage:
//   auto cancel = std::make_shared<std::atomic<bool>>(false);
//   {
//     jobs::CancelWatch watch(env, job.id, cancel);
//     outcome = download(..., *cancel);
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "jobs/worker_env.h"

namespace bm::jobs {

class CancelWatch {
 public:
  static constexpr std::chrono::milliseconds kPoll{200};

  // `env` must outlive the watch. The flag is only ever set, never cleared.
  CancelWatch(const WorkerEnv& env, std::string job_id, std::shared_ptr<std::atomic<bool>> flag);
  // Stops the watch thread and joins it.
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  void run();
  // A row that cannot be read is left to the job's own checks.
  bool row_running();

  const WorkerEnv& env_;
  const std::string job_id_;
  const std::shared_ptr<std::atomic<bool>> flag_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace bm::jobs
