// The launch recovery statements and the waveform jobs queued at launch.
#include "jobs/launch_recovery.h"

#include <fmt/format.h>

#include "jobs/job_helpers.h"
#include "jobs/queue.h"

namespace bm::jobs {

namespace {

// Repairs the rows a stopped process left half-way and queues missing waveform work.
// recover_interrupted_work picks rows by state alone, so it must run before workers start, or it
// would requeue jobs really in progress. Running retire_stale_failures after it also catches jobs
// and sources just moved from running to queued or failed, since retiring passes over running
// ones. The two waveform functions check what is needed and then queue through enqueue_job. No
// transaction is opened here, so an error return does not undo what earlier statements wrote.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Parameters are numbered from 1, so kinds[0] goes to the first question mark. The statement needs
// one mark for each kind, with no other parameter before them.
void bind_kinds(store::Statement& st, std::span<const store::SourceKind> kinds) {
  for (size_t i = 0; i < kinds.size(); ++i) st.bind(static_cast<int>(i + 1), store::to_text(kinds[i]));
}

// changes() reports the most recent write on the connection, so it is read before another
// statement can run.
Result<int64_t> run_counted(store::Connection& conn, store::Statement& st) {
  BM_TRY_STATUS(st.run());
  return conn.changes();
}

Result<std::vector<std::string>> column_texts(store::Statement& st) {
  std::vector<std::string> out;
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) return out;
    out.push_back(st.col_text(0));
  }
}

}  // namespace

Result<InterruptedWork> recover_interrupted_work(store::Connection& conn, const Clock& clock) {
  InterruptedWork done;
  {
    BM_TRY(auto st, conn.cached(
                        "UPDATE jobs SET state='queued', started_at=NULL WHERE state='running'"));
    BM_TRY(done.jobs, run_counted(conn, st));
  }
  // The ids are collected before any update, because set_document_status changes the status this
  // query filters on.
  std::vector<std::string> fetching;
  {
    // The library's live list, filtered to "fetching", newest capture first.
    // The status names the notes through the index of notes not yet ready
    // (the redundant "<> 'ready'" lets the planner use it, and the "+" keeps
    // it from walking every live note in capture order instead).
    BM_TRY(auto st, conn.cached(
                        "SELECT d.id FROM documents d JOIN sources s ON s.id = d.source_id "
                        "WHERE +d.deleted_at IS NULL AND d.status IN ('fetching') AND d.status <> 'ready' "
                        "ORDER BY d.captured_at DESC LIMIT 10000 OFFSET 0"));
    BM_TRY(fetching, column_texts(st));
  }
  for (const auto& id : fetching)
    BM_TRY_STATUS(set_document_status(conn, id, store::DocumentStatus::Pending, std::nullopt, clock));
  done.docs = static_cast<int64_t>(fetching.size());
  {
    std::vector<std::string> syncing;
    {
      BM_TRY(auto st, conn.cached("SELECT id FROM sources WHERE sync_status = 'running' ORDER BY kind"));
      BM_TRY(syncing, column_texts(st));
    }
    for (const auto& id : syncing) {
      // The last successful sync stays; the error says why this one failed,
      // since the sync cleared the previous one when it started.
      BM_TRY(auto st, conn.cached(
                          "UPDATE sources SET sync_status = 'failed', "
                          "last_error = 'The last sync was interrupted.' WHERE id = ?1"));
      st.bind(1, id);
      BM_TRY_STATUS(st.run());
    }
  }
  return done;
}

Result<RetiredFailures> retire_stale_failures(store::Connection& conn,
                                              std::span<const store::SourceKind> synced_kinds) {
  RetiredFailures done;
  std::string kinds = placeholders(synced_kinds.size());
  // SQLite accepts an empty list, and NOT IN () is true for every row, so without this check an
  // empty span would delete the waiting and failed sync jobs of all sources.
  if (!synced_kinds.empty()) {
    // The number of marks varies with the span, so the text is built per call: two kinds give NOT
    // IN (?,?).
    BM_TRY(auto st, conn.prepare(fmt::format(
                        "DELETE FROM jobs\n"
                        "          WHERE state IN {} AND kind = 'sync'\n"
                        "            AND source_id IN (SELECT id FROM sources WHERE kind NOT IN ({}))",
                        "('queued','failed')", kinds)));
    bind_kinds(st, synced_kinds);
    BM_TRY(int64_t n, run_counted(conn, st));
    done.jobs += n;
  }
  {
    // A job whose source is both switched off and of an unsynced kind was already deleted above,
    // so it is not counted twice.
    BM_TRY(auto st, conn.cached(
                        "DELETE FROM jobs\n"
                        "              WHERE state IN ('queued','failed') AND kind = 'sync'\n"
                        "                AND source_id IN (SELECT id FROM sources WHERE enabled = 0)"));
    BM_TRY(int64_t n, run_counted(conn, st));
    done.jobs += n;
  }
  {
    BM_TRY(auto st, conn.cached(
                        "UPDATE sources\n"
                        "            SET sync_status = CASE WHEN last_sync_at IS NULL THEN 'never' "
                        "ELSE 'ok' END,\n"
                        "                last_error  = NULL\n"
                        "          WHERE enabled = 0 AND sync_status = 'failed'\n"
                        "            AND (?1 IS NULL OR id = ?1)"));
    // With NULL bound, the ?1 IS NULL branch holds and every switched-off source with a failed
    // status is reset.
    st.bind(1, nullptr);
    BM_TRY(int64_t n, run_counted(conn, st));
    done.sources += n;
  }
  if (!synced_kinds.empty()) {
    BM_TRY(auto st, conn.prepare(fmt::format(
                        "UPDATE sources\n"
                        "            SET sync_status = CASE WHEN last_sync_at IS NULL THEN 'never' "
                        "ELSE 'ok' END,\n"
                        "                last_error  = NULL\n"
                        "          WHERE sync_status = 'failed' AND kind NOT IN ({})",
                        kinds)));
    bind_kinds(st, synced_kinds);
    BM_TRY(int64_t n, run_counted(conn, st));
    done.sources += n;
  }
  return done;
}

// The range leaves out after_rowid and includes upto_rowid, so windows 0 to 1000 and 1000 to 2000
// meet without sharing rowid 1000. Documents with a live waveform job are skipped, so a second run
// over the same range does not queue them again while those jobs wait.
Result<int64_t> enqueue_waveform_backlog(store::Connection& conn, const Clock& clock, int64_t after_rowid,
                                         int64_t upto_rowid) {
  std::vector<std::pair<std::string, std::string>> docs;
  {
    // Trashed documents count too; a recorded waveform error keeps a
    // recording that will not decode from being queued at every launch.
    BM_TRY(auto st, conn.cached(
                        "SELECT d.id, d.title FROM documents d\n"
                        "          WHERE d.rowid > ?1 AND d.rowid <= ?2\n"
                        "            AND d.modality = 'audio'\n"
                        "            AND d.media_sha IS NOT NULL\n"
                        "            AND (d.peaks_sha IS NULL OR d.peaks_sha = '')\n"
                        "            AND (d.peaks_error IS NULL OR d.peaks_error = '')\n"
                        "            AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.doc_id = d.id\n"
                        "                             AND j.kind = 'waveform'\n"
                        "                             AND j.state IN ('queued','running'))"));
    st.bind_all(after_rowid, upto_rowid);
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      docs.emplace_back(st.col_text(0), st.col_text(1));
    }
  }
  // Queued after the read has ended, since each new job changes what the NOT EXISTS above would
  // see.
  for (const auto& [id, title] : docs) {
    NewJob job;
    job.kind = JobKind::Waveform;
    job.doc_id = id;
    job.label = fmt::format("Drawing the waveform for {}", title);
    job.unit = "recording";
    job.priority = 100;
    BM_TRY_STATUS(enqueue_job(conn, job, clock));
  }
  return static_cast<int64_t>(docs.size());
}

Result<bool> enqueue_waveform_rescale(store::Connection& conn, int64_t stale, const Clock& clock) {
  if (stale <= 0) return false;
  BM_TRY(auto pending, find_pending_job(conn, JobKind::Waveform, "rescale"));
  if (pending) return false;
  NewJob job;
  // doc_id stays empty, so this job does not match the backlog's j.doc_id = d.id test and does not
  // hold back jobs for single documents.
  job.kind = JobKind::Waveform;
  job.label = stale == 1 ? std::string("Redrawing 1 waveform")
                         : fmt::format("Redrawing {} waveforms", stale);
  job.total = stale;
  job.unit = "recordings";
  job.priority = 100;
  // Must stay the same text as the one passed to find_pending_job above, which looks for a live
  // rescale.
  job.payload = "rescale";
  BM_TRY_STATUS(enqueue_job(conn, job, clock));
  return true;
}

}  // namespace bm::jobs
