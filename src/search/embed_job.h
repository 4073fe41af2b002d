// The embed job and the embed worker's turn: pending chunks become vectors 32
// at a time with whichever embedder is installed, checked again at write time
// (the embedder's identity in meta, each chunk's text, each source's consent),
// with one ledger entry per document per job written before its text first
// leaves for a server; and, before each claim, the vector sweep (at most once
// a minute) and the automatic backfill.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "jobs/job.h"
#include "jobs/worker_env.h"
#include "jobs/worker_loops.h"
#include "search/embedder.h"
#include "search/vector_arm.h"
#include "search/vector_store.h"
#include "store/archive_db.h"

namespace bm::search {

inline constexpr int64_t kEmbedBatch = 32;
// Chunks of a batch stored under one hold of the archive lock.
inline constexpr size_t kEmbedWritePart = 8;
inline constexpr std::chrono::seconds kVectorSweepEvery{60};
inline constexpr const char* kBackfillPayload = "embed:backfill";

// A chunk without a vector in one of the two stores, as the job reads it.
struct PendingChunk {
  int64_t id = 0;
  std::string doc_id;
  std::string text;
  std::string header;
};

// Chunk ids in (after, upto]: what one scan step reads under one hold of the
// archive lock. The default window is every chunk.
struct ChunkWindow {
  int64_t after = std::numeric_limits<int64_t>::min();
  int64_t upto = std::numeric_limits<int64_t>::max();
};
// Chunks one scan step reads: half a millisecond of key look-ups, and up to
// about 10 ms when every one of them is pending and the exclusions are asked
// of each.
inline constexpr int64_t kChunkScanWindow = 512;
// Stored vectors each batch looks at for ones the server may no longer hold:
// a few milliseconds beside the batch's selection; the minute's sweep takes
// every one.
inline constexpr int64_t kBatchSweepWindow = 128;

// Pending chunks of the window the exclusions allow, by ascending id, at most
// `limit`. Each chunk is looked up by key in both stores, so the cost follows
// the window, not the stores.
Result<std::vector<PendingChunk>> unembedded_chunk_filter(store::Connection& conn,
                                                          const std::optional<VectorExclusions>& exclusions,
                                                          int64_t limit, ChunkWindow window = {});
Result<int64_t> count_unembedded_chunks(store::Connection& conn, const std::optional<VectorExclusions>& exclusions,
                                        ChunkWindow window = {});
// The window of the next `size` chunk ids after `after`; none when no chunk follows.
Result<std::optional<ChunkWindow>> next_chunk_window(store::Connection& conn, int64_t after,
                                                     int64_t size = kChunkScanWindow);
// The whole archive in windows, each under its own hold of the lock, so a
// command waits behind one window at most.
Result<int64_t> count_unembedded_chunks(store::ArchiveDb& archive, const std::optional<VectorExclusions>& exclusions);
Result<bool> any_unembedded_chunk(store::ArchiveDb& archive, const std::optional<VectorExclusions>& exclusions);
// The installed embedder's model id.
std::string embedder_model_name(const Embedder& embedder);

struct EmbedJobServices {
  // The job's own copy of the local model, by catalogue id (the installed
  // one is shared with search; the job does not wait on it).
  std::function<Result<EmbedderHandle>(const std::string& model_id)> load_local;
  const jobs::Clock* clock = &jobs::system_clock();
};

struct EmbedRun {
  int64_t embedded = 0;
  // Ended because meta named another embedder when a batch was written.
  bool superseded = false;
};

// The body: the number of chunks embedded, or Cancelled when the row reads
// cancelled at a batch boundary.
Result<EmbedRun> run_embed_job(const std::string& job_id, store::ArchiveDb& archive, const jobs::WorkerStop& stop,
                              const EmbedJobServices& services);

// "Meaning search: 1 note passage added." / "Meaning search: {} note passages added."
std::string embed_done_label(int64_t n);

// The embed worker's own state between turns: the last sweep, and what the
// archive looked like when a backfill last ended having stored nothing (it
// is not queued again until that changes).
// The pause before a failed backfill is tried again: a minute (the sweep's
// pace), doubling up to half an hour.
inline constexpr std::chrono::steady_clock::duration kBackfillRetryPauseFirst = std::chrono::minutes(1);
inline constexpr std::chrono::steady_clock::duration kBackfillRetryPauseMax = std::chrono::minutes(30);

class EmbedWorker {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit EmbedWorker(EmbedJobServices services, Now now = [] { return std::chrono::steady_clock::now(); })
      : services_(std::move(services)), now_(std::move(now)) {}

  // Sweep when due, then the backfill check: false (after logging) when the
  // check failed and the turn should wait without claiming.
  bool before_claim(const jobs::WorkerEnv& env);
  Result<jobs::JobOutcome> run(const jobs::Job& job, const jobs::WorkerEnv& env);

  int sweeps_run() const { return sweeps_; }

 private:
  // Pending count, meta identity and exclusions, as one comparable text.
  Result<std::string> stall_signature(store::ArchiveDb& archive);
  Status backfill_check(const jobs::WorkerEnv& env);
  // Whether the latest failed or cancelled embed row may be followed by a
  // new backfill now.
  bool backfill_retry_due(const jobs::Job& job, const std::optional<std::string>& payload);

  EmbedJobServices services_;
  Now now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_sweep_;
  int sweeps_ = 0;
  // Read and written by the worker's own thread alone, in before_claim.
  VectorSweepMemo sweep_memo_;
  std::optional<std::string> stalled_at_;
  // The archive's write count and the installed embedder (held, so its
  // address is not reused) when the last check found nothing to embed: while
  // both stay, there still is nothing.
  std::optional<std::pair<int64_t, EmbedderHandle>> quiet_at_;
  // The failed backfill row a retry is planned for, when, and the pause
  // before the next one.
  std::optional<std::string> retry_for_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::duration retry_pause_ = kBackfillRetryPauseFirst;
};

}  // namespace bm::search
