// The progress reporter a transcription job lends its provider: turns
// progress events into the job row's done, total and label. Download reports
// come at most every 250 ms (a finished file always shows); every
// transcription step is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "audio/transcription_provider.h"
#include "store/archive_db.h"

namespace bm::audio {

// "{n} MB" below 2^30 bytes (whole MiB), "{n.n} GB" from there (GiB).
std::string progress_bytes(uint64_t bytes);

class JobProgress final : public ProgressSink {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  JobProgress(std::string title, std::string job_id, store::ArchiveDbPtr db, int64_t duration_ms,
              SteadyNow now = [] { return std::chrono::steady_clock::now(); });

  // Writes through update_job_progress under the archive lock (the caller
  // must not hold it); a failed write is dropped.
  void report(const ProgressEvent& event) override;

 private:
  // Whether a download report may be written now; records the instant if so.
  bool download_due(bool always);
  void write(int64_t done, int64_t total, const std::string& label);

  const std::string title_;
  const std::string job_id_;
  const store::ArchiveDbPtr db_;
  const int64_t duration_ms_;
  const SteadyNow now_;
  std::mutex mu_;  // guards last_download_
  std::optional<std::chrono::steady_clock::time_point> last_download_;
};

}  // namespace bm::audio
