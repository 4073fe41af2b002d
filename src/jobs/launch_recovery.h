// Putting back in order what an ended process left behind: rows left
// running, documents left fetching, sources left syncing, failures nobody can
// retry, and the waveforms that are missing or drawn too coarsely. Each
// operation runs on the connection of a caller that holds the archive lock,
// without a transaction; the first failing statement ends it.
#pragma once

#include <limits>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "jobs/job_clock.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::jobs {

struct InterruptedWork {
  int64_t jobs = 0;  // rows put back to queued
  int64_t docs = 0;  // documents set back to pending
};

// Running rows back to queued, up to 10,000 live documents left fetching back
// to pending, sources left running marked failed with their last error kept.
Result<InterruptedWork> recover_interrupted_work(store::Connection& conn,
                                                 const Clock& clock = system_clock());

struct RetiredFailures {
  int64_t jobs = 0;
  int64_t sources = 0;
};

// Deletes the waiting and failed sync rows of sources that are switched off
// or whose kind no longer syncs, and clears the failed status of such sources.
Result<RetiredFailures> retire_stale_failures(store::Connection& conn,
                                              std::span<const store::SourceKind> synced_kinds);

// One waveform job (priority 100) for every audio document with media, no
// waveform, no waveform error and no live waveform job; returns the count.
// `after_rowid`/`upto_rowid` limit it to the documents of that rowid range
// (the launch walks the table a window at a time).
Result<int64_t> enqueue_waveform_backlog(store::Connection& conn, const Clock& clock = system_clock(),
                                         int64_t after_rowid = std::numeric_limits<int64_t>::min(),
                                         int64_t upto_rowid = std::numeric_limits<int64_t>::max());

// Queues the single "rescale" waveform job for `stale` documents unless one
// is live; true when it queued one.
Result<bool> enqueue_waveform_rescale(store::Connection& conn, int64_t stale,
                                      const Clock& clock = system_clock());

}  // namespace bm::jobs
