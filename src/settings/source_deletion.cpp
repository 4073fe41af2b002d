// Deleting a source's notes: partition, re-home, forget, purge, then files.
#include "settings/source_deletion.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "ingest/ingest_job.h"
#include "ingest/record_item.h"
#include "jobs/queue.h"
#include "library/samples.h"
#include "sources/folder/watched_folders.h"
#include "store/sources.h"

namespace bm::settings {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.settings"); }

// The source's queued and running sync and fetch jobs become cancelled; true
// when one of them was a running sync. A cancelled job records nothing more:
// each of its transactions first checks that its row is still live.
Result<bool> cancel_source_jobs(store::Connection& conn, std::string_view source_id) {
  BM_TRY(auto live, jobs::list_active_jobs(conn));
  bool running_sync = false;
  for (const auto& job : live) {
    if (job.source_id != source_id) continue;
    if (job.kind != jobs::JobKind::Sync && job.kind != jobs::JobKind::Fetch) continue;
    running_sync = running_sync || (job.kind == jobs::JobKind::Sync && job.state == jobs::JobState::Running);
    BM_TRY_STATUS(jobs::cancel_job_row(conn, job.id));
  }
  return running_sync;
}

// The running sync sees its row cancelled within one watch interval and
// marks its source failed as it stops; that is waited for, so that the
// deletion comes after it and can clear that failure. A sync that does not
// stop in time can still record nothing.
constexpr std::chrono::seconds kSyncStopWait{30};
constexpr std::chrono::milliseconds kSyncStopPoll{20};

Status wait_for_sync_to_stop(store::ArchiveDb& db, std::string_view source_id) {
  const auto deadline = std::chrono::steady_clock::now() + kSyncStopWait;
  while (true) {
    {
      auto lock = db.lock();
      BM_TRY(auto source, store::get_source(*lock, source_id));
      if (source.sync_status != store::SyncStatus::Running) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      logger()->warn("a sync of the source had not stopped; deleting its notes all the same source={}",
                     source_id);
      return {};
    }
    std::this_thread::sleep_for(kSyncStopPoll);
  }
}

}  // namespace

Result<SourceNotesPartition> partition_source_notes(store::Connection& conn, std::string_view source_id,
                                                    const std::vector<store::FolderRoot>& roots) {
  std::vector<std::string> ids;
  {
    BM_TRY(auto st, conn.cached("SELECT id FROM documents WHERE source_id = ?1"));
    st.bind(1, source_id);
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      ids.push_back(st.col_text(0));
    }
  }
  SourceNotesPartition out;
  for (auto& id : ids) {
    BM_TRY(auto locations, store::document_location_rows(conn, id));
    std::optional<std::string> owner;
    for (const auto& location : locations) {
      for (const auto& source : store::sources_covering_path(roots, location.path))
        if (source.id != source_id) {
          owner = source.id;
          break;
        }
      if (owner) break;
    }
    if (owner)
      out.rehome.emplace_back(std::move(id), std::move(*owner));
    else
      out.purge.push_back(std::move(id));
  }
  return out;
}

Result<library::DeleteReport> source_delete_notes(store::ArchiveDb& db, const std::filesystem::path& media,
                                                  std::string_view source_id) {
  // A sync running meanwhile would record the notes again and save its
  // cursor over the reset: it is stopped first.
  bool stopped_sync = false;
  {
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY(stopped_sync, cancel_source_jobs(*lock, source_id));
    BM_TRY_STATUS(tx.commit());
  }
  if (stopped_sync) BM_TRY_STATUS(wait_for_sync_to_stop(db, source_id));

  library::PurgePlan plan;
  {
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    // Queued since by the scheduler or the user: gone with the notes.
    BM_TRY_STATUS(cancel_source_jobs(*lock, source_id));
    // The failure the stopped sync left is not one the user should see.
    if (stopped_sync) BM_TRY_STATUS(store::clear_source_failure(*lock, source_id));
    BM_TRY(auto roots, store::folder_source_roots(*lock));
    BM_TRY(auto parts, partition_source_notes(*lock, source_id, roots));
    for (const auto& [doc, owner] : parts.rehome) {
      BM_TRY_STATUS(ingest::move_document_to_source(*lock, doc, owner));
      logger()->info("a note in another folder too; re-homed rather than deleted doc={} from={} to={}", doc,
                     source_id, owner);
    }

    auto own_root = std::find_if(roots.begin(), roots.end(),
                                 [&](const store::FolderRoot& r) { return r.source.id == source_id; });
    if (own_root != roots.end()) {
      std::vector<std::string> others;
      for (const auto& r : roots)
        if (r.source.id != source_id) others.push_back(r.path);
      BM_TRY_STATUS(forget_under(*lock, own_root->path, others));
    } else {
      BM_TRY(auto st, lock->cached("DELETE FROM document_locations WHERE source_id = ?1"));
      st.bind(1, source_id);
      BM_TRY_STATUS(st.run());
    }
    BM_TRY_STATUS(ingest::save_source_cursor(*lock, source_id, std::nullopt));

    if (!parts.purge.empty())
      logger()->info("deleting every note only this source had source={} notes={}", source_id,
                     parts.purge.size());
    BM_TRY(plan, library::purge_documents(*lock, parts.purge));
    // Any failure above, or of the commit, rolls back with `tx`: no row and
    // no file is touched.
    BM_TRY_STATUS(tx.commit());
  }
  BM_TRY(auto report, library::remove_purged_blobs(db, media, plan, unix_millis_now()));
  if (source_id == library::kSampleSourceId) {
    auto lock = db.lock();
    BM_TRY_STATUS(store::set_source_enabled(*lock, source_id, false));
  }
  return report;
}

}  // namespace bm::settings
