// The queue's recovery command: retries in one transaction, and the opening
// of the main window and of a note.
#include "jobs/queue_recovery.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "jobs/waveform_survey.h"

namespace bm::jobs {

namespace {

// Turns one failed job into either a new job or a visible main window. Both ways begin with
// load_failed_job, so the decision rests on the row as it is now and not on what the queue window
// last showed. A retry runs in one transaction: the function for the job's kind checks the source
// or note, looks for a live job already doing the work, and only then queues. Refusals travel as
// errors and undo the transaction, while "already queued" is an ordinary answer. This table
// supplies the action texts both for parsing and for the parser's error messages.
constexpr std::array<std::pair<RecoveryAction, std::string_view>, 3> kActions{{
    {RecoveryAction::Retry, "retry"},
    {RecoveryAction::OpenNote, "open-note"},
    {RecoveryAction::OpenMain, "open-main"},
}};

AppError says(std::string_view sentence) { return app_error_msg(sentence); }

// A kind text that cannot be parsed counts as not synced.
bool kind_synced(std::span<const store::SourceKind> synced, std::string_view kind_text) {
  auto kind = store::parse_source_kind(kind_text);
  return kind && std::find(synced.begin(), synced.end(), *kind) != synced.end();
}

// "ready" is listed although no work is going on, because such a note needs no new download. A
// status not named here leaves the note open to a fetch.
bool under_way(std::string_view status) {
  return status == "fetching" || status == "queued" || status == "processing" ||
         status == "ready";
}

// An absent id places no condition, so a sync is looked up by source alone and a fetch by note
// alone. A job without a doc_id never matches a given one.
Result<bool> has_live_job(store::Connection& conn, JobKind kind,
                          const std::optional<std::string>& doc_id,
                          const std::optional<std::string>& source_id) {
  BM_TRY(auto live, list_active_jobs(conn));
  return std::any_of(live.begin(), live.end(), [&](const Job& j) {
    return j.kind == kind && (!doc_id || j.doc_id == doc_id) &&
           (!source_id || j.source_id == source_id);
  });
}

Result<std::string> retry_sync(store::Connection& conn, const Job& job,
                               std::span<const store::SourceKind> synced, const Clock& clock) {
  if (!job.source_id) return fail(says("Reconnect the source in Settings → Sources."));
  BM_TRY(SourceFacts source, read_source_facts(conn, *job.source_id));
  if (!source.enabled)
    return fail(says(
        "This source is switched off. Enable it in Settings → Sources before retrying."));
  // Only kinds in the caller's list can be synced; for others a new job would have nothing to do.
  if (!kind_synced(synced, source.kind))
    return fail(says("These notes are made in Brindlemoor, so there is nothing to sync."));
  BM_TRY(bool live, has_live_job(conn, JobKind::Sync, std::nullopt, source.id));
  if (live) return std::string("A sync for this source is already queued or running.");
  // The failed row stays in place, which is why the answer mentions dismissing it.
  BM_TRY_STATUS(enqueue_job(conn, new_sync_job(source.id, source.display_name), clock));
  return std::string("Sync queued. You can dismiss the earlier failure.");
}

Result<std::string> retry_fetch(store::Connection& conn, const Job& job,
                                std::span<const store::SourceKind> synced, const Clock& clock) {
  BM_TRY(NoteFacts note, check_failed_job_note(conn, job));
  BM_TRY(SourceFacts source, read_source_facts(conn, note.source_id));
  if (!source.enabled || !kind_synced(synced, source.kind) || !note.external_id)
    return fail(says(
        "This note cannot be downloaded from its current source. Reconnect or enable the "
        "source in Settings → Sources."));
  if (note.has_media())
    return std::string("This note already has local media. Open it to continue processing.");
  // This comes before the status test because a live fetch may go with a status such as "queued";
  // in the other order the user would be refused instead of told that the download is on its way.
  BM_TRY(bool live, has_live_job(conn, JobKind::Fetch, note.id, std::nullopt));
  if (live) return std::string("This download is already queued or running.");
  if (under_way(note.status))
    return fail(says(
        "This note has changed since the failure. Open it to use its current recovery "
        "controls."));
  std::array<std::string, 1> ids{note.id};
  // Repeats the media, status and live job tests made above, which still hold within this
  // transaction, so the note is not skipped. It also deletes the note's failed fetch rows, this
  // job's included, so the answer says nothing about dismissing.
  BM_TRY_STATUS(requeue_fetch_job(conn, ids, clock));
  return std::string("Download queued.");
}

Result<std::string> retry_waveform(store::Connection& conn, const Job& job, const Clock& clock) {
  BM_TRY(NoteFacts note, check_failed_job_note(conn, job));
  if (note.modality != "audio" || !note.has_media())
    return fail(says(
        "A waveform needs local audio. Open the note and download its recording first."));
  if (note.has_waveform()) return std::string("This recording already has a waveform.");
  BM_TRY(bool live, has_live_job(conn, JobKind::Waveform, note.id, std::nullopt));
  if (live) return std::string("This waveform is already queued or running.");
  // Clears the error recorded by the earlier attempt, so the note does not show it while the new
  // job waits. If queuing fails, the rollback brings it back.
  BM_TRY_STATUS(set_peaks_error(conn, note.id, std::nullopt, clock));
  NewJob waveform;
  waveform.kind = JobKind::Waveform;
  waveform.doc_id = note.id;
  waveform.label = fmt::format("Drawing the waveform for {}", note.title);
  waveform.unit = "recording";
  waveform.priority = 10;
  BM_TRY_STATUS(enqueue_job(conn, waveform, clock));
  return std::string("Waveform queued. You can dismiss the earlier failure.");
}

Result<Json> retry(store::ArchiveDb& db, std::string_view job_id,
                   std::span<const store::SourceKind> synced, const Clock& clock) {
  // The lock is declared before the transaction and so outlives it: a rollback on an early return
  // still happens under the lock.
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  // Any failure below drops the transaction, which rolls everything back.
  BM_TRY(Job job, load_failed_job(*lock, job_id));
  // Starts as the refusal, so job kinds without a case below leave through the same error exit.
  Result<std::string> answer = fail(says(
      "Use this failure’s recovery instructions to start a new operation from its current "
      "controls."));
  switch (job.kind) {
    case JobKind::Sync: answer = retry_sync(*lock, job, synced, clock); break;
    case JobKind::Fetch: answer = retry_fetch(*lock, job, synced, clock); break;
    case JobKind::Waveform: answer = retry_waveform(*lock, job, clock); break;
    default: break;
  }
  if (!answer) return fail(answer.error());
  // Also reached when the work was already queued or done; then there is nothing to write and the
  // commit is empty.
  BM_TRY_STATUS(tx.commit());
  return Json(*answer);
}

Result<Json> open_main(store::ArchiveDb& db, std::string_view job_id, bool with_note,
                       WindowHost& windows, EventEmitter& events) {
  std::optional<std::string> note_id;
  {
    // The checks come first so that a refusal leaves the windows untouched, and the block releases
    // the lock before the window and event calls.
    auto lock = db.lock();
    BM_TRY(Job job, load_failed_job(*lock, job_id));
    if (with_note) {
      BM_TRY(NoteFacts note, check_failed_job_note(*lock, job));
      note_id = note.id;
    }
  }
  // Asked first because open_window creates a missing window, as queue_window_open relies on, and
  // the request below carries nothing but a label.
  if (!windows.has_window("main"))
    return fail(says("The main window is unavailable. Reopen Brindlemoor to recover this failure."));
  // The window exists, so the request only shows it and gives it the focus.
  WindowRequest main;
  main.label = "main";
  if (auto shown = windows.open_window(main); !shown) return fail(says(shown.error().message()));
  // Sent after the window is shown. If sending fails, the command reports an error with the window
  // already in front.
  if (note_id) {
    if (auto sent = emit_open_note(events, {note_address(*note_id)}); !sent)
      return fail(says(sent.error().message()));
  }
  return Json("Opened Brindlemoor. Follow the recovery instructions shown with this failure.");
}

}  // namespace

Result<RecoveryAction> parse_recovery_action(const Json& value) {
  std::array<std::string_view, kActions.size()> texts;
  for (size_t i = 0; i < kActions.size(); ++i) texts[i] = kActions[i].second;
  if (!value.is_string())
    return fail(AppError::json(fmt::format("invalid type: {}, expected {}",
                                           json_type_phrase(value), store::expected_variants(texts))));
  const auto& text = value.get_ref<const std::string&>();
  // The match is exact: "retry" is accepted, "Retry" is not.
  for (const auto& [a, t] : kActions)
    if (t == text) return a;
  return fail(store::unknown_variant(text, texts));
}

Result<Job> load_failed_job(store::Connection& conn, std::string_view job_id) {
  BM_TRY(auto job, get_job(conn, job_id));
  // A missing row and a row in another state get different sentences, since only the first calls
  // for a refresh of the list.
  if (!job) return fail(says("This failure has been dismissed. Refresh Queue."));
  if (job->state != JobState::Failed)
    return fail(says("This job is no longer failed. Check its current progress in Queue."));
  return std::move(*job);
}

// Refuses in a fixed order: no note on the job, note moved to another source, note in Trash. A
// moved note that is also in Trash therefore gets the sentence about its source. A job without a
// source_id skips that comparison.
Result<NoteFacts> check_failed_job_note(store::Connection& conn, const Job& job) {
  if (!job.doc_id)
    return fail(says("This failure no longer identifies a note. Find it in All notes or Trash."));
  BM_TRY(NoteFacts note, read_note_facts(conn, *job.doc_id));
  if (job.source_id && *job.source_id != note.source_id)
    return fail(says(
        "This note now belongs to a different source. Open Brindlemoor and use its current "
        "controls."));
  if (note.deleted_at)
    return fail(says("This note is in Trash. Restore it in Brindlemoor before trying again."));
  return note;
}

// Documents that need no fetch are skipped without an error, but a failure on one ends the call
// and leaves the earlier changes to the caller's rollback. A repeated id queues once: for {A, A}
// the second pass finds the job just inserted, and the result is 1.
Result<int64_t> requeue_fetch_job(store::Connection& conn, std::span<const std::string> doc_ids,
                                  const Clock& clock) {
  int64_t queued = 0;
  for (const auto& id : doc_ids) {
    BM_TRY(NoteFacts note, read_note_facts(conn, id));
    if (note.has_media() || under_way(note.status)) continue;
    {
      BM_TRY(auto st, conn.cached(
                          "SELECT EXISTS(SELECT 1 FROM jobs WHERE doc_id=?1 AND kind='fetch' AND "
                          "state IN ('queued','running'))"));
      st.bind(1, note.id);
      BM_TRY(bool row, st.step());
      if (row && st.col_i64(0) != 0) continue;
    }
    {
      // Only failed rows go; done and cancelled fetches of the note stay in the history.
      BM_TRY(auto st, conn.cached(
                          "DELETE FROM jobs WHERE doc_id=?1 AND kind='fetch' AND state='failed'"));
      st.bind(1, note.id);
      BM_TRY_STATUS(st.run());
    }
    // The status and the new job belong together: without the caller's transaction, a failure
    // between them would leave a pending note that no job will fetch.
    BM_TRY_STATUS(
        set_document_status(conn, note.id, store::DocumentStatus::Pending, std::nullopt, clock));
    BM_TRY(SourceFacts source, read_source_facts(conn, note.source_id));
    bool inq = source.kind == store::to_text(store::SourceKind::Inq);
    BM_TRY_STATUS(enqueue_job(conn, new_fetch_job(note.id, note.source_id, note.title, inq), clock));
    ++queued;
  }
  return queued;
}

std::string note_address(std::string_view doc_id) {
  std::string out = "brindlemoor://note/";
  // Works on bytes, not characters, so "a/b" becomes "a%2Fb" and a UTF-8 "é" becomes "%C3%A9".
  // unsigned char keeps bytes above 0x7F positive, which the two hex digits depend on.
  for (unsigned char c : doc_id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Status emit_open_note(EventEmitter& events, const std::vector<std::string>& addresses) {
  // The payload is an array even for a single address.
  Json payload = Json::array();
  for (const auto& a : addresses) payload.push_back(a);
  return events.emit("deep-link://new-url", std::string("main"), payload);
}

Result<Json> queue_recover(store::ArchiveDb& db, std::string_view job_id, RecoveryAction action,
                           std::span<const store::SourceKind> synced_kinds, WindowHost& windows,
                           EventEmitter& events, const Clock& clock) {
  switch (action) {
    case RecoveryAction::Retry: return retry(db, job_id, synced_kinds, clock);
    case RecoveryAction::OpenNote: return open_main(db, job_id, true, windows, events);
    case RecoveryAction::OpenMain: return open_main(db, job_id, false, windows, events);
  }
  // Reached only by a value outside the enum, since each named action returns above.
  return fail(says("unknown recovery action"));
}

}  // namespace bm::jobs
