// The snapshot record and payload, the two inq working areas in the media
// folder, and the prune that keeps exactly what queued, running or
// retryable jobs may still read.
#include "ingest/inq_snapshot.h"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.h"
#include "jobs/queue.h"
#include "store/documents.h"
#include "store/media_store.h"

namespace bm::ingest {

namespace fs = std::filesystem;

namespace {

// Gates both the path built from a payload's sha and the folders a prune may delete. A passing
// name has no separator or dot, so it stays a single component below the area.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

AppError io_at(const std::error_code& ec, const fs::path& p) {
  return AppError::io(fmt::format("{}: {}", p.string(), ec.message()));
}

struct Measure {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Regular files in the folder and its folders, four levels down at most;
// symbolic links are counted as nothing and never followed.
Result<Measure> measure_folder(const fs::path& dir) {
  Measure m;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return fail(io_at(ec, dir));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_at(ec, dir));
    // symlink_status reports the link itself, so a link is neither a directory nor a regular file
    // here and adds nothing.
    auto status = it->symlink_status(ec);
    if (ec) return fail(io_at(ec, it->path()));
    // depth() is 0 for entries directly in `dir`, so a directory at depth 3 is not entered:
    // dir/a/b/c/f is counted, dir/a/b/c/d/f is not.
    if (fs::is_directory(status) && it.depth() >= 3) it.disable_recursion_pending();
    if (fs::is_regular_file(status)) {
      auto size = it->file_size(ec);
      if (ec) return fail(io_at(ec, it->path()));
      ++m.files;
      m.bytes += static_cast<int64_t>(size);
    }
  }
  // A failed increment(ec) makes the iterator equal to the end, so the loop stops without entering
  // its body again. Without this check a half-walked folder would pass as fully measured.
  if (ec) return fail(io_at(ec, dir));
  return m;
}

// Removes every folder of `area` named by 64 hex digits that is not in `keep`.
Status prune_area(const fs::path& area, const std::set<std::string>& keep, PruneReport& report) {
  std::error_code ec;
  // An area that does not exist is nothing to prune, not an error.
  if (!fs::exists(fs::symlink_status(area, ec))) return {};
  fs::directory_iterator it(area, ec);
  if (ec) return fail(io_at(ec, area));
  // Collected first and removed after the walk, because whether a directory iterator notices
  // entries deleted under it is unspecified.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_at(ec, area));
    auto status = it->symlink_status(ec);
    if (ec) return fail(io_at(ec, it->path()));
    std::string name = it->path().filename().string();
    if (!fs::is_directory(status) || !is_hex64(name) || keep.contains(name)) continue;
    doomed.push_back(it->path());
  }
  if (ec) return fail(io_at(ec, area));
  for (const auto& dir : doomed) {
    // Measured while the files still exist; the totals join the report only once the removal has
    // succeeded.
    BM_TRY(Measure m, measure_folder(dir));
    fs::remove_all(dir, ec);
    if (ec) return fail(io_at(ec, dir));
    report.blobs += m.files;
    report.bytes += m.bytes;
  }
  return {};
}

// Folder names to spare, one set per area: snapshot folders are named by the manifest's sha,
// resume folders by a hash of source and external id.
struct KeepSets {
  std::set<std::string> snapshots;
  std::set<std::string> resume;
};

Result<KeepSets> read_keep_sets(store::Connection& conn) {
  KeepSets keep;
  {
    // Newest first, with rowid settling equal times: the loop takes the first row it meets for a
    // document as its latest refresh. The join drops jobs whose document row is gone, so those
    // keep no folder.
    BM_TRY(auto st, conn.cached(
                        "SELECT j.doc_id,j.payload,j.state,d.media_sha FROM jobs j JOIN documents d "
                        "ON d.id=j.doc_id WHERE j.kind='ink-convert' AND j.payload LIKE 'inq-refresh:%' "
                        "ORDER BY j.created_at DESC,j.rowid DESC"));
    std::set<std::string> seen_docs;  // documents whose newest refresh job was seen
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      std::string doc_id = st.col_text(0);
      std::optional<std::string> payload = st.col_opt_text(1);
      std::string state = st.col_text(2);
      std::optional<std::string> media_sha = st.col_opt_text(3);
      auto snapshot = deserialize_pending_snapshot(payload);
      // Skipped before the document is marked as seen, so an unreadable payload does not hide an
      // older readable refresh.
      if (!snapshot || !*snapshot) continue;
      // insert().second is false when the document was already there. A newer refresh in any state
      // counts: if B failed after A failed, only B's snapshot can be kept, while a queued or
      // running A is kept regardless.
      bool newer_seen = !seen_docs.insert(doc_id).second;
      if (state == "queued" || state == "running") {
        keep.snapshots.insert((*snapshot)->sha);
      } else if (!newer_seen && (state == "failed" || state == "cancelled") &&
                 media_sha == (*snapshot)->previous_sha) {
        // The newest refresh never applied: a retry may still need it.
        keep.snapshots.insert((*snapshot)->sha);
      }
    }
  }
  {
    // Failed and cancelled fetches count too, so their partial work outlives the prune and is
    // there if they run again.
    BM_TRY(auto st, conn.cached(
                        "SELECT DISTINCT d.source_id,d.external_id FROM documents d JOIN jobs j ON "
                        "j.doc_id=d.id WHERE d.source_id='inq' AND d.external_id IS NOT NULL AND "
                        "j.kind='fetch' AND j.state IN ('queued','running','failed','cancelled')"));
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      keep.resume.insert(inq_resume_folder_name(st.col_text(0), st.col_text(1)));
    }
  }
  return keep;
}

}  // namespace

Json pending_snapshot_to_json(const PendingSnapshot& s) {
  Json o = Json::object();
  o["previous_sha"] = s.previous_sha;
  o["sha"] = s.sha;
  o["bytes"] = s.bytes;
  o["released"] = store::serialize_processed_by_list(s.released);
  return o;
}

Result<PendingSnapshot> pending_snapshot_from_json(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "PendingSnapshot", {"previous_sha", "sha", "bytes", "released"}));
  PendingSnapshot s;
  BM_TRY(s.previous_sha, r.str("previous_sha"));
  BM_TRY(s.sha, r.str("sha"));
  BM_TRY(s.bytes, r.i64("bytes"));
  BM_TRY(const Json* released, r.require("released"));
  BM_TRY(s.released, json_array_of<store::ProcessedBy>(*released, store::deserialize_processed_by));
  return s;
}

bool is_inq_refresh_payload(const std::optional<std::string>& payload) {
  return payload && payload->starts_with(kInqRefreshPrefix);
}

Result<std::optional<PendingSnapshot>> deserialize_pending_snapshot(
    const std::optional<std::string>& payload) {
  if (!is_inq_refresh_payload(payload)) return std::optional<PendingSnapshot>();
  // Exactly the 12 characters of the prefix are cut off; the view points into `payload`, which
  // outlives the parse.
  BM_TRY(Json v, parse_json_strict(std::string_view(*payload).substr(kInqRefreshPrefix.size())));
  BM_TRY(PendingSnapshot s, pending_snapshot_from_json(v));
  return std::optional<PendingSnapshot>(std::move(s));
}

std::string refresh_payload(const PendingSnapshot& s) {
  return std::string(kInqRefreshPrefix) + json_text(pending_snapshot_to_json(s));
}

Result<fs::path> inq_pending_snapshot_path(const fs::path& media_folder, std::string_view sha) {
  // Checked before any join: the sha comes from a job payload.
  if (!is_hex64(sha)) return fail(AppError::msg(kInvalidInqResponse));
  return media_folder / kInqPendingFolder / std::string(sha);
}

// Hashing gives a name of fixed length whatever characters the external id holds, and one in the
// form prune_area recognises. Pruning and forgetting must both build it here, or a folder still
// needed would not match its keep entry.
std::string inq_resume_folder_name(std::string_view source_id, std::string_view external_id) {
  return sha256_hex(fmt::format("{}:{}", source_id, external_id));
}

// Not recursive: a thread already holding it must not call prune_inq_pending_files or
// forget_inq_resume, which lock it themselves.
std::mutex& inq_files_lock() {
  static std::mutex lock;
  return lock;
}

Result<PendingSnapshot> write_pending_snapshot(const fs::path& media_folder,
                                               const std::optional<std::string>& current_sha,
                                               const FetchedMedia& fetched) {
  if (fetched.ext != kInqManifestExt) return fail(AppError::msg(kInvalidInqResponse));
  // A document without media is recorded with an empty previous_sha.
  PendingSnapshot snapshot{current_sha.value_or(""), fetched.sha, fetched.byte_size,
                           fetched.processed_by};
  BM_TRY(fs::path folder, inq_pending_snapshot_path(media_folder, fetched.sha));
  // The manifest must already be in the media folder under its hash; it is read from there and
  // stored again in a store rooted at the snapshot folder.
  BM_TRY(auto bytes, store::read_media(media_folder, fetched.sha, kInqManifestExt));
  BM_TRY(store::StoredMedia stored, store::store_media_bytes(folder, bytes, kInqManifestExt));
  // The job that names this folder may run after a power cut: the file and
  // every folder above it up to the media folder reach the disk first.
  BM_TRY_STATUS(store::sync_to_disk(stored.path));
  for (fs::path dir = stored.path.parent_path();; dir = dir.parent_path()) {
    BM_TRY_STATUS(store::sync_to_disk(dir));
    // Tested after the sync, so the media folder itself is flushed too. The other two conditions
    // end the climb at the root or at an empty path if the media folder is never matched by
    // spelling.
    if (dir == media_folder || !dir.has_relative_path() || dir == dir.parent_path()) break;
  }
  return snapshot;
}

Json prune_report_to_json(const PruneReport& r) {
  Json o = Json::object();
  o["documents"] = r.documents;
  o["blobs"] = r.blobs;
  o["bytes"] = r.bytes;
  o["blobsKept"] = r.blobs_kept;
  return o;
}

// The files lock is held throughout, so a snapshot staged under it whose job is not yet queued
// cannot be mistaken for a leftover. The archive lock covers only the reads and is released before
// the slow deletions. Only blobs and bytes are ever added to; documents and blobs_kept stay 0.
Result<PruneReport> prune_inq_pending_files(const fs::path& media_folder, store::ArchiveDb& db) {
  std::lock_guard files(inq_files_lock());
  KeepSets keep;
  {
    auto lock = db.lock();
    BM_TRY(keep, read_keep_sets(*lock));
  }
  PruneReport report;
  BM_TRY_STATUS(prune_area(media_folder / kInqPendingFolder, keep.snapshots, report));
  BM_TRY_STATUS(prune_area(media_folder / kInqResumeFolder, keep.resume, report));
  return report;
}

void forget_inq_resume(const fs::path& media_folder, std::string_view source_id,
                       std::string_view external_id) {
  std::lock_guard files(inq_files_lock());
  std::error_code ec;
  // The error is dropped: a folder left behind goes in a later prune, once no fetch job in a kept
  // state names it.
  fs::remove_all(media_folder / kInqResumeFolder / inq_resume_folder_name(source_id, external_id), ec);
}

Status ensure_replacement_current(store::Connection& conn, const Replacement& replacement) {
  BM_TRY(auto live, jobs::list_active_jobs(conn));
  bool running = std::any_of(live.begin(), live.end(),
                             [&](const jobs::Job& j) { return j.id == replacement.job_id; });
  // Tested before the document, so a stopped job reports Cancelled even when the notebook has
  // changed as well.
  if (!running) return fail(AppError::cancelled());
  BM_TRY(store::Document doc, store::get_document(conn, replacement.doc_id));
  // With previous_sha A, a document now at B is refused, so a conversion of the older refresh
  // cannot overwrite newer media.
  if (!doc.media_sha || *doc.media_sha != replacement.snapshot.previous_sha || doc.deleted_at)
    return fail(AppError::msg("This notebook changed while its replacement was converting"));
  return {};
}

// The answer holds only until the lock is released on return; an install has to call
// ensure_replacement_current under the same lock it writes with.
Status check_replacement_step(store::ArchiveDb& db, const Replacement& replacement) {
  auto lock = db.lock();
  return ensure_replacement_current(*lock, replacement);
}

}  // namespace bm::ingest
