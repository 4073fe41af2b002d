// Job kinds and states with their stored texts, the row mapping by column
// name, and the front end's JSON form of a job.
#include "jobs/job.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/archive_db.h"

namespace bm::jobs {

namespace {

// Converts jobs between the enums, the texts stored in the table, and JSON. Two constant tables
// pair enum values with texts, and both directions of each conversion search them, so a new kind
// or state needs an entry there. job_from_row reads a row through RowColumns, which finds columns
// by name and checks their storage class, and then maps the kind and state texts. serialize_job
// turns the finished Job into JSON with the same texts.
constexpr std::array<std::pair<JobKind, std::string_view>, 11> kKinds{{
    {JobKind::Sync, "sync"},
    {JobKind::Fetch, "fetch"},
    {JobKind::Transcribe, "transcribe"},
    {JobKind::InkConvert, "ink-convert"},
    {JobKind::Narrate, "narrate"},
    {JobKind::Waveform, "waveform"},
    {JobKind::Embed, "embed"},
    {JobKind::Reindex, "reindex"},
    {JobKind::Export, "export"},
    {JobKind::Import, "import"},
    {JobKind::Download, "download"},
}};

// The size is written out: raising it without adding a pair leaves a value-initialised {Queued,
// ""} entry, and an empty text would then read as queued.
constexpr std::array<std::pair<JobState, std::string_view>, 5> kStates{{
    {JobState::Queued, "queued"},
    {JobState::Running, "running"},
    {JobState::Done, "done"},
    {JobState::Failed, "failed"},
    {JobState::Cancelled, "cancelled"},
}};

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Column access by name over one row, with the storage class checked.
class RowColumns {
 public:
  // Keeps a reference, so the statement must outlive this object and stay on the row being read.
  explicit RowColumns(const store::Statement& st) : st_(st) {}

  Result<std::string> text(std::string_view name) const {
    BM_TRY(int i, expect(name, SQLITE_TEXT, false));
    return st_.col_text(i);
  }
  Result<std::optional<std::string>> opt_text(std::string_view name) const {
    BM_TRY(int i, expect(name, SQLITE_TEXT, true));
    return st_.col_opt_text(i);
  }
  Result<int64_t> integer(std::string_view name) const {
    BM_TRY(int i, expect(name, SQLITE_INTEGER, false));
    return st_.col_i64(i);
  }
  Result<std::optional<int64_t>> opt_integer(std::string_view name) const {
    BM_TRY(int i, expect(name, SQLITE_INTEGER, true));
    return st_.col_opt_i64(i);
  }

 private:
  // Scans the columns for the name and returns the index of the first match. With nullable set, a
  // NULL passes too; otherwise it fails like another wrong class, for example "Invalid column type
  // Null at index: 4, name: label".
  Result<int> expect(std::string_view name, int type, bool nullable) const {
    int n = st_.column_count();
    for (int i = 0; i < n; ++i) {
      if (st_.col_name(i) != name) continue;
      // Asked before the value is read, because SQLite leaves the reported type undefined once a
      // read has converted the value.
      int actual = sqlite3_column_type(st_.raw(), i);
      if (actual == type || (nullable && actual == SQLITE_NULL)) return i;
      return fail(AppError::db(fmt::format("Invalid column type {} at index: {}, name: {}",
                                           storage_class_name(actual), i, name)));
    }
    return fail(AppError::db(fmt::format("Invalid column name: {}", name)));
  }

  const store::Statement& st_;
};

}  // namespace

std::string_view job_kind_to_sql(JobKind kind) {
  for (const auto& [k, text] : kKinds)
    if (k == kind) return text;
  return "sync";
}

std::optional<JobKind> parse_job_kind(std::string_view text) {
  for (const auto& [k, t] : kKinds)
    if (t == text) return k;
  return std::nullopt;
}

JobKind job_kind_from_sql(std::string_view text) {
  return parse_job_kind(text).value_or(JobKind::Sync);
}

std::string_view job_state_to_sql(JobState state) {
  for (const auto& [s, text] : kStates)
    if (s == state) return text;
  return "queued";
}

Result<JobState> job_state_from_sql(std::string_view text) {
  for (const auto& [s, t] : kStates)
    if (t == text) return s;
  return fail(AppError::db(fmt::format("unknown job state {}", text)));
}

bool is_live(JobState state) { return state == JobState::Queued || state == JobState::Running; }

Result<Job> job_from_row(const store::Statement& st) {
  RowColumns row(st);
  Job job;
  BM_TRY(std::string kind, row.text("kind"));
  BM_TRY(std::string state, row.text("state"));
  job.kind = job_kind_from_sql(kind);
  // A state text outside the table is not an error here: it becomes Queued, so is_live counts such
  // a job as live. A missing or non-text state column has already ended the read above.
  job.state = job_state_from_sql(state).value_or(JobState::Queued);
  BM_TRY(job.id, row.text("id"));
  // The opt_ reads accept NULL; a NULL in label, done or unit fails the whole row instead of
  // giving a default.
  BM_TRY(job.doc_id, row.opt_text("doc_id"));
  BM_TRY(job.source_id, row.opt_text("source_id"));
  BM_TRY(job.label, row.text("label"));
  BM_TRY(job.done, row.integer("done"));
  BM_TRY(job.total, row.opt_integer("total"));
  BM_TRY(job.unit, row.text("unit"));
  BM_TRY(job.started_at, row.opt_integer("started_at"));
  BM_TRY(job.finished_at, row.opt_integer("finished_at"));
  BM_TRY(job.error, row.opt_text("error"));
  BM_TRY(job.created_at, row.integer("created_at"));
  return job;
}

Json serialize_job(const Job& job) {
  Json o = Json::object();
  o["id"] = job.id;
  o["kind"] = std::string(job_kind_to_sql(job.kind));
  o["state"] = std::string(job_state_to_sql(job.state));
  o["docId"] = json_opt(job.doc_id);
  o["sourceId"] = json_opt(job.source_id);
  o["label"] = job.label;
  o["done"] = job.done;
  o["total"] = json_opt(job.total);
  o["unit"] = job.unit;
  o["startedAt"] = json_opt(job.started_at);
  o["finishedAt"] = json_opt(job.finished_at);
  o["error"] = json_opt(job.error);
  o["createdAt"] = job.created_at;
  return o;
}

Json serialize_jobs(const std::vector<Job>& jobs) {
  Json a = Json::array();
  for (const auto& j : jobs) a.push_back(serialize_job(j));
  return a;
}

}  // namespace bm::jobs
