// Progress events of a transcription job as job-row writes.
#include "audio/job_progress.h"

#include <fmt/format.h>

#include "jobs/queue.h"

namespace bm::audio {

namespace {

// Turns progress events into writes of the job row: report picks the numbers and label by event
// kind, and download_due thins out downloads. While downloading or unpacking, done stays 0 against
// the recording's length in seconds, and bytes show only in the label. mu_ is released before
// write takes the archive lock, so this class never holds both.
constexpr auto kDownloadInterval = std::chrono::milliseconds(250);

}  // namespace

std::string progress_bytes(uint64_t bytes) {
  constexpr double kMiB = 1 << 20;
  constexpr double kGiB = 1 << 30;
  // 5242880 bytes give "5 MB" and 1610612736 give "1.5 GB"; just below the limit the rounding
  // shows "1024 MB".
  if (bytes < (uint64_t{1} << 30)) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
}

JobProgress::JobProgress(std::string title, std::string job_id, store::ArchiveDbPtr db, int64_t duration_ms,
                         SteadyNow now)
    : title_(std::move(title)),
      job_id_(std::move(job_id)),
      db_(std::move(db)),
      duration_ms_(duration_ms),
      now_(std::move(now)) {}

bool JobProgress::download_due(bool always) {
  std::lock_guard lock(mu_);
  auto at = now_();
  // The first report always passes. A refused one leaves the time alone, so frequent reports
  // cannot postpone the next write.
  if (!always && last_download_ && at - *last_download_ < kDownloadInterval) return false;
  last_download_ = at;
  return true;
}

void JobProgress::write(int64_t done, int64_t total, const std::string& label) {
  auto lock = db_->lock();
  (void)jobs::update_job_progress(*lock, job_id_, done, total, label);
}

void JobProgress::report(const ProgressEvent& event) {
  const int64_t total_s = duration_ms_ / 1000;
  if (const auto* t = std::get_if<Transcribing>(&event)) {
    write(t->done_ms / 1000, t->total_ms / 1000, fmt::format("Transcribing {}", title_));
  } else if (const auto* d = std::get_if<Downloading>(&event)) {
    if (download_due(false))
      write(0, total_s, fmt::format("Downloading {} — {}", d->name, progress_bytes(d->done)));
  } else if (const auto* d = std::get_if<DownloadingOf>(&event)) {
    if (download_due(d->done == d->total))
      write(0, total_s,
            fmt::format("Downloading {} — {} of {}", d->name, progress_bytes(d->done), progress_bytes(d->total)));
  } else if (const auto* u = std::get_if<Unpacking>(&event)) {
    write(0, total_s, fmt::format("Unpacking {}", u->name));
  }
}

}  // namespace bm::audio
