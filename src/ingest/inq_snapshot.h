// Refresh snapshots of inq notebooks: a changed notebook's new manifest is
// kept aside in ".inq-pending/<sha>" until its conversion has run, and named
// by the "inq-refresh:" payload of that conversion job. Also the resume
// folders under ".inq-resume", the one lock over both areas, and the prune
// that removes what no job needs any more.
//
// Lock order: inq_files_lock() before the archive lock, always.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "ingest/source_adapter.h"
#include "store/archive_db.h"
#include "store/records.h"
#include "tablets/inq_catalog.h"

namespace bm::ingest {

inline constexpr std::string_view kInqRefreshPrefix = "inq-refresh:";
inline constexpr const char* kInqManifestExt = "inqmanifest";
inline constexpr const char* kInqPendingFolder = ".inq-pending";
inline constexpr const char* kInqResumeFolder = ".inq-resume";
// The one message of every inq limit and shape check.
using tablets::inq::kInvalidInqResponse;

struct PendingSnapshot {
  std::string previous_sha;  // the document's media hash when the refresh was fetched
  std::string sha;           // the new manifest's hash; names the snapshot folder
  int64_t bytes = 0;         // the new manifest's size
  std::vector<store::ProcessedBy> released;  // appended when the replacement is installed
  bool operator==(const PendingSnapshot&) const = default;
};

// {"previous_sha","sha","bytes","released"} in that order.
Json pending_snapshot_to_json(const PendingSnapshot& s);
// An object (other members skipped) or an array of the four values in order.
// Json errors name a missing or repeated member.
Result<PendingSnapshot> pending_snapshot_from_json(const Json& v);

// Present, and "inq-refresh:" (exact case) begins it.
bool is_inq_refresh_payload(const std::optional<std::string>& payload);
// No snapshot for an ordinary payload (or none); for a refresh payload the
// rest must be exactly one JSON value reading as a snapshot, else Json.
Result<std::optional<PendingSnapshot>> deserialize_pending_snapshot(
    const std::optional<std::string>& payload);
// "inq-refresh:" and the compact snapshot JSON.
std::string refresh_payload(const PendingSnapshot& s);

// <media>/.inq-pending/<sha>. The sha must be 64 hex digits (either case),
// checked before anything is joined; else Msg kInvalidInqResponse.
Result<std::filesystem::path> inq_pending_snapshot_path(const std::filesystem::path& media_folder,
                                                        std::string_view sha);

// The resume folder's name: hex SHA-256 of "{source id}:{external id}".
std::string inq_resume_folder_name(std::string_view source_id, std::string_view external_id);

// The process-wide lock over ".inq-pending" and ".inq-resume": held while a
// snapshot is written and its job queued, while they are pruned, while a
// resume folder is removed, and by the ink job while it installs a refresh.
std::mutex& inq_files_lock();

// Stages the fetched manifest (extension "inqmanifest") in its snapshot
// folder, flushed to disk up to the media folder. The caller holds
// inq_files_lock(). Msg kInvalidInqResponse for another extension or a bad
// hash; Io for the files.
Result<PendingSnapshot> write_pending_snapshot(const std::filesystem::path& media_folder,
                                               const std::optional<std::string>& current_sha,
                                               const FetchedMedia& fetched);

// What a prune removed, in the shape of the purge report.
struct PruneReport {
  int64_t documents = 0;
  int64_t blobs = 0;  // files in the removed folders
  int64_t bytes = 0;
  int64_t blobs_kept = 0;
};
Json prune_report_to_json(const PruneReport& r);

// Removes the snapshot and resume folders no job may still need; entries
// that are not folders named by 64 hex digits are left alone. Takes
// inq_files_lock(), then the archive lock for its two reads. Io errors.
Result<PruneReport> prune_inq_pending_files(const std::filesystem::path& media_folder,
                                            store::ArchiveDb& db);

// Removes the notebook's resume folder under the lock; failures are ignored.
void forget_inq_resume(const std::filesystem::path& media_folder, std::string_view source_id,
                       std::string_view external_id);

// A refresh conversion: its job, its document and the snapshot it installs.
struct Replacement {
  std::string job_id;
  std::string doc_id;
  PendingSnapshot snapshot;
};

// Cancelled when the job is no longer queued or running; Msg "This notebook
// changed while its replacement was converting" when the document's media
// hash is absent or not the snapshot's previous_sha, or it is in the trash;
// a failure to read the document unchanged. The caller holds the archive lock.
Status ensure_replacement_current(store::Connection& conn, const Replacement& replacement);
// The same, taking and releasing the archive lock: the step check a refresh
// conversion runs before and during its page drawing.
Status check_replacement_step(store::ArchiveDb& db, const Replacement& replacement);

}  // namespace bm::ingest
