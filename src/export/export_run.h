// The run of one export job: find the rule its payload names and either file
// the new notes in its scope (a filing rule) or bring its folder on disk in
// step with the notes in its scope through the ledger (an export rule). A
// destination that is gone or cannot be written pauses the rule with a reason
// for its card instead of failing again every minute.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "export/export_sweep.h"
#include "jobs/job.h"
#include "jobs/worker_env.h"
#include "jobs/worker_loops.h"
#include "store/archive_db.h"

namespace bm::export_ {

struct ExportRunReport {
  int64_t written = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;
  int64_t skipped = 0;
  int64_t removed = 0;
  int64_t filed = 0;
  bool operator==(const ExportRunReport&) const = default;
};

// What a run checks between notes: the workers' stop flag and its job row.
struct RunContext {
  store::ArchiveDb* db = nullptr;
  std::string job_id;
  const jobs::WorkerStop* stop = nullptr;
  StepWatch steps;  // handed to the run's sweep; empty in the program
};

// A sweep re-renders everything in scope; within this many ms of the last
// one, a run only writes notes that have nothing in the ledger yet.
inline constexpr int64_t kSweepWindowMs = 300'000;

// (rule id, re-export flag): a trailing ":re-export" marks a full re-export.
std::pair<std::string, bool> parse_export_payload(std::string_view payload);

// "Wrote 3 files, skipped 1 note", or "Everything was already up to date".
std::string summarize_export_run(const ExportRunReport& report);

// The stop flag is set, or the job row is cancelled or gone; a failed read
// of the row counts as no.
bool export_should_stop(const RunContext& ctx);
// The same with the archive lock held by the caller.
bool export_should_stop(const RunContext& ctx, store::Connection& conn);

// Takes and releases the archive lock step by step.
Result<ExportRunReport> run_export_rule(const RunContext& ctx, std::string_view rule_id,
                                        bool re_export);

// The job body: (summary, whether the archive changed). A job whose rule is
// gone ends Cancelled.
Result<std::pair<std::string, bool>> run_export_job(const RunContext& ctx);

// The body the export worker runs.
jobs::ClaimBody export_job_body();

}  // namespace bm::export_
