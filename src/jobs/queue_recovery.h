// Recovery of one failed job from the queue window: a retry that queues a new
// job when the failure still applies (syncs, downloads, waveforms), or
// bringing the main window forward, optionally opening the note. Answers and
// refusals are sentences for the user.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "jobs/archive_facts.h"
#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::jobs {

enum class RecoveryAction { Retry, OpenNote, OpenMain };

// The argument reader of `action`: "retry", "open-note" or "open-main"; any
// other value is a Json error naming the three.
Result<RecoveryAction> parse_recovery_action(const Json& value);

// The failed job by id; Msg sentences when it was dismissed or is no longer
// failed.
Result<Job> load_failed_job(store::Connection& conn, std::string_view job_id);

// The note a failed job was about, when it still stands where it stood.
Result<NoteFacts> check_failed_job_note(store::Connection& conn, const Job& job);

// Queues a fetch for each document that has no media, is not under way and
// has no live fetch job, removing its failed fetch rows and setting it back
// to pending. Runs inside the caller's transaction; returns how many.
Result<int64_t> requeue_fetch_job(store::Connection& conn, std::span<const std::string> doc_ids,
                                  const Clock& clock = system_clock());

// "brindlemoor://note/" and the id percent-encoded as one path segment.
std::string note_address(std::string_view doc_id);

// Sends the addresses to the main window as "deep-link://new-url".
Status emit_open_note(EventEmitter& events, const std::vector<std::string>& addresses);

// The command: the answer sentence as a JSON string.
Result<Json> queue_recover(store::ArchiveDb& db, std::string_view job_id, RecoveryAction action,
                           std::span<const store::SourceKind> synced_kinds, WindowHost& windows,
                           EventEmitter& events, const Clock& clock = system_clock());

}  // namespace bm::jobs
