// Closing a job's row when the write fails. A full data disk, or a write
// lock another process holds, passes; a row left "running" meanwhile would
// stay listed as running until the program next starts. So the close is
// tried again, each wait twice the last, until it is written or the program
// ends, when the launch recovery settles the row instead.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/app_error.h"
#include "jobs/worker_env.h"

namespace bm::jobs {

inline constexpr std::chrono::milliseconds kCloseRetryFirst{250};
inline constexpr std::chrono::milliseconds kCloseRetryCap{10000};

// Waits `d` and answers whether the program is ending.
using CloseWait = std::function<bool(std::chrono::milliseconds d)>;

// A worker's wait: its sleeper, cut short by its stop.
CloseWait worker_close_wait(const WorkerEnv& env);

// Runs `close` (its own statements under the archive lock) until it
// succeeds, waiting between tries. Success once a try is written; the last
// failure when the program ended first. Each outcome is logged with the job.
Status close_job_until_written(std::string_view job_id, const std::function<Status()>& close,
                               const CloseWait& wait);

}  // namespace bm::jobs
