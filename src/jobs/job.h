// The job record: the kinds and states stored in the `jobs` table, the Job
// read from a row, the NewJob a producer queues, and the JSON form the front
// end receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::store {
class Statement;
}

namespace bm::jobs {

enum class JobKind {
  Sync,
  Fetch,
  Transcribe,
  InkConvert,
  Narrate,
  Waveform,
  Embed,
  Reindex,
  Export,
  Import,
  Download,
};

enum class JobState { Queued, Running, Done, Failed, Cancelled };

// The stored texts, which are also the JSON values.
std::string_view job_kind_to_sql(JobKind kind);
// Exact reading; none for a text that is not one of the eleven.
std::optional<JobKind> parse_job_kind(std::string_view text);
// The row reading: an unknown text reads as sync.
JobKind job_kind_from_sql(std::string_view text);

std::string_view job_state_to_sql(JobState state);
// Db error for a text that is not one of the five; row readers fall back to
// queued.
Result<JobState> job_state_from_sql(std::string_view text);
bool is_live(JobState state);

struct Job {
  std::string id;
  JobKind kind = JobKind::Sync;
  JobState state = JobState::Queued;
  std::optional<std::string> doc_id;
  std::optional<std::string> source_id;
  std::string label;
  int64_t done = 0;
  std::optional<int64_t> total;
  std::string unit;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::optional<std::string> error;
  int64_t created_at = 0;
  bool operator==(const Job&) const = default;
};

struct NewJob {
  JobKind kind = JobKind::Sync;
  std::optional<std::string> doc_id;
  std::optional<std::string> source_id;
  std::string label;
  std::optional<int64_t> total;
  std::string unit;
  int64_t priority = 0;
  std::optional<std::string> payload;
};

// Reads the 13 fields of the current row by column name, so it serves
// `SELECT *` and any query naming those columns. A missing column or one of
// the wrong storage class is a Db error.
Result<Job> job_from_row(const store::Statement& st);

// {"id", "kind", "state", "docId", "sourceId", "label", "done", "total",
// "unit", "startedAt", "finishedAt", "error", "createdAt"}; absent values null.
Json serialize_job(const Job& job);
Json serialize_jobs(const std::vector<Job>& jobs);

}  // namespace bm::jobs
