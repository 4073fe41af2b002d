// The row-and-stop watch of a running job.
#include "jobs/cancel_watch.h"

#include "jobs/queue.h"

namespace bm::jobs {

// Polls the job's row and the workers' stop from a thread started in the constructor, and raises
// the shared flag once either ends the job.
CancelWatch::CancelWatch(const WorkerEnv& env, std::string job_id, std::shared_ptr<std::atomic<bool>> flag)
    : env_(env), job_id_(std::move(job_id)), flag_(std::move(flag)), thread_([this] { run(); }) {}

CancelWatch::~CancelWatch() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CancelWatch::run() {
  std::unique_lock lock(mu_);
  while (!done_) {
    if (env_.stop->is_set() || !row_running()) {
      flag_->store(true);
      return;
    }
    // Waiting releases mu_, so the destructor can set done_ and wake the thread without sitting
    // out kPoll.
    cv_.wait_for(lock, kPoll, [this] { return done_; });
  }
}

bool CancelWatch::row_running() {
  auto db_lock = env_.db->lock();
  auto state = read_job_state(*db_lock, job_id_);
  if (!state) return true;
  return *state && **state == JobState::Running;
}

}  // namespace bm::jobs
