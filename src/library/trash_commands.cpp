// Trash, restore, delete for good, empty the Trash, and the storage sweep.
// The sweep walks the media folder through open folder handles, one level of
// subfolders deep, never following a link.
#include "library/trash_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "ingest/inq_snapshot.h"
#include "library/in_transaction.h"
#include "search/index_writer.h"
#include "store/media_removal.h"
#include "store/media_store.h"

namespace bm::library {

using store::Connection;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.library"); }

// Sets deleted_at of each id (a time of its own, or NULL) and recounts.
Result<Json> set_trashed(store::ArchiveDb& db, std::span<const std::string> doc_ids, bool trashed) {
  // The deleted_at changes and the recount share one transaction, so an error on a later id also
  // undoes the earlier ones.
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    for (const auto& id : doc_ids) {
      // Both texts use ?1 for the id and ?2 for the time, so one bind serves either. On restore
      // the time goes only to updated_at. Trashing a note already in the Trash replaces its
      // deleted_at with a newer time.
      BM_TRY(auto st, conn.cached(trashed
                                      ? "UPDATE documents SET deleted_at=?2, updated_at=?2 WHERE id=?1"
                                      : "UPDATE documents SET deleted_at=NULL, updated_at=?2 WHERE id=?1"));
      st.bind_all(id, unix_millis_now());
      BM_TRY_STATUS(st.run());
    }
    BM_TRY_STATUS(search::index_counts(conn));
    return Json(nullptr);
  });
}

using BlobLookup = std::unordered_set<BlobKey, BlobKeyHash>;

// Collects the (sha, extension) pair of each file that a row still names. The sweep treats
// whatever is absent as removable, so an error must be returned and never a partial set. A new
// column that holds a media hash needs its query here, or its files will be swept once they are
// old enough.
Result<BlobLookup> referenced_blobs(Connection& conn) {
  // Column 0 is the hash and column 1 the extension as it appears in the file name. A document
  // with hash X and a NULL media_ext gives (X, "bin"), which protects X.bin.
  static constexpr const char* kQueries[] = {
      "SELECT media_sha, COALESCE(media_ext,'bin') FROM documents WHERE media_sha IS NOT NULL",
      "SELECT peaks_sha, 'bmpk' FROM documents WHERE peaks_sha IS NOT NULL",
      "SELECT narration_sha, 'wav' FROM documents WHERE narration_sha IS NOT NULL",
      "SELECT image_sha, image_ext FROM pages",
      "SELECT strokes_sha, 'rm' FROM pages WHERE strokes_sha IS NOT NULL",
  };
  BlobLookup out;
  for (const char* sql : kQueries) {
    BM_TRY(auto st, conn.cached(sql));
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      out.emplace(st.col_text(0), st.col_text(1));
    }
  }
  return out;
}

// Adds to the totals only when a file was really removed; other outcomes leave the report
// unchanged.
void count_removal(const store::Removal& r, DeleteReport& report) {
  if (r.outcome != store::RemovalOutcome::Removed) return;
  ++report.blobs;
  report.bytes += r.bytes;
}

// Every entry of an open folder but "." and "..", with its lstat type.
template <typename Visit>
void for_each_entry(int dir_fd, Visit visit) {
  // fdopendir takes its own descriptor, so the caller's stays open.
  int copy = ::dup(dir_fd);
  // A folder that cannot be listed is passed over without an error, so its files simply stay.
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  // The copied descriptor shares its read position with dir_fd, so a handle is good for one walk;
  // a second would start where the first ended.
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since it was listed is skipped. A link is reported as a link, so it
    // passes neither the regular-file nor the folder test of the callers.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(name, st);
  }
  ::closedir(dir);
}

void sweep_subfolder(int dir_fd, const BlobLookup& referenced, int64_t cutoff, DeleteReport& report) {
  for_each_entry(dir_fd, [&](const std::string& name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    if (store::is_media_temp_name(name)) {
      count_removal(store::remove_aged_file_at(dir_fd, name, cutoff), report);
      return;
    }
    // Splits at the last dot: "ab.c.wav" gives ("ab.c", "wav"). The subfolder's own name plays no
    // part in the match.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return;
    BlobKey key{name.substr(0, dot), name.substr(dot + 1)};
    if (referenced.contains(key)) {
      ++report.blobs_kept;
      return;
    }
    // Only names the store could have written are ever unlinked.
    if (!store::is_full_media_sha(key.first) || !store::is_valid_media_ext(key.second)) return;
    count_removal(store::remove_aged_file_at(dir_fd, name, cutoff), report);
  });
}

}  // namespace

Result<Json> document_trash(store::ArchiveDb& db, std::span<const std::string> doc_ids) {
  return set_trashed(db, doc_ids, true);
}

Result<Json> document_restore(store::ArchiveDb& db, std::span<const std::string> doc_ids) {
  return set_trashed(db, doc_ids, false);
}

Result<DeleteReport> delete_forever(store::ArchiveDb& db, const std::filesystem::path& media,
                                    std::span<const std::string> doc_ids) {
  if (doc_ids.empty()) return DeleteReport{};
  return purge_chosen(db, media, [&](Connection& conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> in_trash;
    // The callback may run for several batches, so it appends to in_trash, and its return ends
    // only the current batch.
    BM_TRY_STATUS(for_each_id_batch(conn, doc_ids,
                                    "SELECT id FROM documents WHERE id IN ({}) AND deleted_at IS NOT NULL",
                                    [&](store::Statement& st) -> Status {
                                      while (true) {
                                        BM_TRY(bool row, st.step());
                                        if (!row) return {};
                                        in_trash.push_back(st.col_text(0));
                                      }
                                    }));
    // If three different notes are asked for and one is live, two ids are found, the warning is
    // logged and those two are still purged.
    if (in_trash.size() != doc_ids.size())
      logger()->warn(
          "Delete Forever was asked for notes that are not in the trash; skipping them asked={} "
          "in_trash={}",
          doc_ids.size(), in_trash.size());
    return in_trash;
  });
}

Result<DeleteReport> trash_empty(store::ArchiveDb& db, const std::filesystem::path& media) {
  return purge_chosen(db, media, [](Connection& conn) -> Result<std::vector<std::string>> {
    // Named index: left to itself the planner reads every note's row.
    BM_TRY(auto st, conn.cached("SELECT id FROM documents INDEXED BY ix_doc_captured "
                                "WHERE deleted_at IS NOT NULL"));
    std::vector<std::string> ids;
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      ids.push_back(st.col_text(0));
    }
    return ids;
  });
}

Result<DeleteReport> storage_sweep(store::ArchiveDb& db, const std::filesystem::path& media,
                                   int64_t now_ms) {
  // Runs before the references are read, so the set below reflects the rows as pruning left them.
  // Its totals are the starting values of the report.
  BM_TRY(auto pruned, ingest::prune_inq_pending_files(media, db));
  DeleteReport report;
  report.documents = static_cast<uint64_t>(pruned.documents);
  report.blobs = static_cast<uint64_t>(pruned.blobs);
  report.bytes = static_cast<uint64_t>(pruned.bytes);
  report.blobs_kept = static_cast<uint64_t>(pruned.blobs_kept);

  BlobLookup referenced;
  {
    auto lock = db.lock();
    // A failed read ends the sweep before the walk; with an incomplete set, files still in use
    // would look unreferenced.
    BM_TRY(referenced, referenced_blobs(*lock));
  }
  // Walked without the lock: a file stored meanwhile is young, and one found
  // again by a writer had its time renewed, so neither is taken.
  const int64_t cutoff = now_ms - store::kMediaGraceMs;
  UniqueFd root(::open(media.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // If the media folder cannot be opened, the result is still a success that carries the pruning
  // totals alone.
  if (!root) return report;
  for_each_entry(root.get(), [&](const std::string& name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
      // Top-level files are the store's temporaries; only interrupted ones go.
      if (store::is_media_incoming_name(name))
        count_removal(store::remove_aged_file_at(root.get(), name, cutoff), report);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    // O_NOFOLLOW covers the gap since the type was read: if the folder has been replaced by a
    // link, the open fails and the entry is skipped.
    UniqueFd sub(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) sweep_subfolder(sub.get(), referenced, cutoff, report);
  });
  return report;
}

}  // namespace bm::library
