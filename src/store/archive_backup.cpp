// Pre-upgrade backups through sqlite3_backup, and their pruning.
#include "store/archive_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "store/data_dir.h"

namespace bm::store {

namespace fs = std::filesystem;

namespace {

int64_t unix_seconds_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

// Copies every page of the open connection's main database into `dest`.
Status copy_with_backup_api(Connection& conn, const fs::path& dest) {
  // Create the file ourselves so it is private from its first byte; SQLite
  // then gives its journal the same mode.
  UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_errno(errno, dest.string()));
  if (::fchmod(fd.get(), 0600) != 0) return fail(AppError::io_errno(errno, dest.string()));
  fd.reset();

  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = out ? sqlite3_errmsg(out) : sqlite3_errstr(rc);
    sqlite3_close_v2(out);
    return fail(AppError::io(msg + ": " + dest.string()));
  }
  sqlite3_backup* b = sqlite3_backup_init(out, "main", conn.raw(), "main");
  if (!b) {
    std::string msg = sqlite3_errmsg(out);
    sqlite3_close_v2(out);
    return fail(AppError::io(msg + ": " + dest.string()));
  }
  rc = sqlite3_backup_step(b, -1);
  int finish_rc = sqlite3_backup_finish(b);
  std::string msg = sqlite3_errmsg(out);
  int close_rc = sqlite3_close_v2(out);
  if (rc != SQLITE_DONE || finish_rc != SQLITE_OK) {
    return fail(AppError::io(msg + ": " + dest.string()));
  }
  if (close_rc != SQLITE_OK) return fail(AppError::io(sqlite3_errstr(close_rc)));
  return {};
}

struct Entry {
  fs::path path;
  struct timespec mtime;
};

}  // namespace

std::string backup_file_name(int64_t version, int64_t unix_seconds) {
  return fmt::format("archive-v{}-{}.sqlite", version, unix_seconds);
}

Result<fs::path> backup_before_migrating(Connection& conn, const fs::path& backups_dir,
                                         int64_t version) {
  if (auto ok = ensure_private_dir(backups_dir); !ok) return fail(ok.error());
  fs::path dest = backups_dir / backup_file_name(version, unix_seconds_now());
  if (auto ok = copy_with_backup_api(conn, dest); !ok) return fail(ok.error());
  if (auto ok = prune_archive_backups(backups_dir); !ok) return fail(ok.error());
  return dest;
}

Status prune_archive_backups(const fs::path& backups_dir) {
  std::error_code ec;
  fs::directory_iterator it(backups_dir, ec);
  if (ec) return fail(AppError::io(ec.message() + ": " + backups_dir.string()));

  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that fails to read ends nothing but itself
    const fs::path& p = it->path();
    if (p.filename().string().rfind("archive-v", 0) != 0) continue;
    struct stat st {};
    Entry e{p, {0, 0}};
    // A time that cannot be read counts as the epoch, so it goes first.
    if (::lstat(p.c_str(), &st) == 0) e.mtime = st.st_mtim;
    entries.push_back(std::move(e));
  }
  if (entries.size() < 4) return {};

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (size_t i = 0; i + 3 < entries.size(); ++i) {
    (void)::unlink(entries[i].path.c_str());  // a failed removal is ignored
  }
  return {};
}

}  // namespace bm::store
