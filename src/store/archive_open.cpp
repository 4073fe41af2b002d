// open_archive and the migration runner. Each migration and its version number
// commit together, so a failed start leaves the file at a whole version and
// the next start resumes from there.
#include "store/archive_open.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unique_fd.h"
#include "store/archive_backup.h"
#include "store/data_dir.h"
#include "store/settings_store.h"
#include "store/vector_extension.h"

namespace bm::store {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kReaderOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                 SQLITE_OPEN_EXRESCODE;

// The writer's own, applied first.
constexpr const char* kWriterSettings[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",
};

// What reads depend on, for the writer and the reader alike.
constexpr const char* kReadSettings[] = {
    "PRAGMA temp_store = MEMORY",
    // Up to 2 GiB mapped (SQLite's own ceiling): search re-ranks by reading
    // scattered stored vectors, and past a 256 MiB window each read became a
    // system call, so re-ranking cost grew with the archive.
    "PRAGMA mmap_size = 2147418112",
    "PRAGMA cache_size = -65536",
};

// Before SQLite's first use in the process. SQLite counts every allocation
// it makes under one process-wide mutex, and this build of it has no
// lookaside memory, so every allocation of every connection takes it: with
// the import's and the index sweep's threads allocating, the command loop
// waited on that mutex 5-15 ms at a time on a busy machine. Nothing in the
// program reads those counts (a connection's own cache size is counted
// apart). Once SQLite has started the setting is refused and the counting
// stays, which changes nothing else.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
      bm::log::get("brindlemoor.store")->info("sqlite counts its allocations: it was started before the archive");
  });
}

Status run_statement(Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  return st->run();
}

// In order; the first failure stops the open.
Status apply_connection_settings(Connection& conn, std::span<const char* const> own) {
  // The short timeout holds only while the settings run.
  if (auto ok = conn.set_busy_timeout(5000); !ok) return ok;
  for (const char* sql : own)
    if (auto ok = run_statement(conn, sql); !ok) return ok;
  for (const char* sql : kReadSettings)
    if (auto ok = run_statement(conn, sql); !ok) return ok;
  return conn.set_busy_timeout(15000);
}

}  // namespace

Result<int64_t> read_schema_version(Connection& conn) {
  auto v = conn.query_i64("PRAGMA user_version");
  if (!v) return fail(v.error());
  return v->value_or(0);
}

Result<Connection> open_archive_connection(const fs::path& archive_path) {
  // A new archive starts private; SQLite gives its -wal and -shm files the
  // main file's mode. An existing file is left as it is. If this fails the
  // open below reports why.
  UniqueFd fd(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  fd.reset();

  auto conn = Connection::open(archive_path, kOpenFlags);
  if (!conn) return conn;
  if (auto ok = apply_connection_settings(*conn, kWriterSettings); !ok) return fail(ok.error());
  return conn;
}

Result<Connection> open_archive_reader(const fs::path& archive_path) {
  auto conn = Connection::open(archive_path, kReaderOpenFlags);
  if (!conn) return conn;
  if (auto ok = apply_connection_settings(*conn, {}); !ok) return fail(ok.error());
  return conn;
}

Result<Connection> open_quick_reader(const fs::path& archive_path) {
  BM_TRY(auto conn, open_archive_reader(archive_path));
  // SQLite lets go of a connection's whole map of the file whenever another
  // connection has committed, and maps it again at its next read: during an
  // import nearly every quick read unmapped and remapped the archive on the
  // command thread, where the unmap waited behind the other threads' changes
  // to the process's mappings (46 ms once). The quick reads are short and
  // read through the page cache instead.
  BM_TRY_STATUS(run_statement(conn, "PRAGMA mmap_size = 0"));
  return conn;
}

Status migrate_archive(Connection& conn, const fs::path& data_dir,
                       std::span<const Migration> migrations) {
  auto read = read_schema_version(conn);
  if (!read) return fail(read.error());
  const int64_t version = *read;
  const int64_t target = migrations.empty() ? 0 : migrations.back().version;
  if (version >= target) return {};

  if (version >= 1) {
    auto backup = backup_before_migrating(conn, data_dir / kBackupsDirName, version);
    if (!backup) return fail(backup.error());
  }

  auto log = bm::log::get("brindlemoor.store");
  for (const Migration& m : migrations) {
    if (m.version <= version) continue;
    log->info("applying migration version={} name={}", m.version, m.name);
    if (auto ok = conn.exec("BEGIN"); !ok) return ok;
    auto applied = conn.exec(m.sql);
    if (applied) applied = conn.exec(fmt::format("PRAGMA user_version = {}", m.version));
    if (!applied) {
      (void)conn.exec("ROLLBACK");
      return fail(AppError::msg(fmt::format("migration {} ({}) failed and was rolled back: {}",
                                            m.version, m.name, applied.error().text())));
    }
    if (auto ok = conn.exec("COMMIT"); !ok) return ok;
  }
  return {};
}

Result<ArchiveDbPtr> open_archive_in(const fs::path& data_dir) {
  if (auto ok = ensure_private_dir(data_dir); !ok) return fail(ok.error());
  configure_sqlite_once();
  register_vector_extension();
  // Without the module a new archive would fail half way through its
  // migrations ("no such module: vec0") and stay behind half made: the
  // loader's reason ends the open before any file is created.
  if (auto loaded = vector_extension_registered(); !loaded) return fail(loaded.error());
  auto conn = open_archive_connection(data_dir / kArchiveFileName);
  if (!conn) return fail(conn.error());
  // Before the backup an upgrade takes, so the password is not copied there.
  auto version = read_schema_version(*conn);
  if (!version) return fail(version.error());
  if (*version >= 1) {
    if (auto scrubbed = remove_stored_credentials(*conn); !scrubbed) return fail(scrubbed.error());
  }
  if (auto ok = migrate_archive(*conn, data_dir); !ok) return fail(ok.error());
  auto db = std::make_shared<ArchiveDb>(std::move(*conn));
  // Without a reader every read takes the writer's lock, as before.
  auto reader = open_quick_reader(data_dir / kArchiveFileName);
  Status attached = reader ? db->attach_reader(std::move(*reader)) : Status(fail(reader.error()));
  if (!attached)
    bm::log::get("brindlemoor.store")->warn("reads stay on the writer error={}", attached.error().message());
  // Long reads (a library page under a filter) keep to a reader of their own,
  // so a quick read sent behind one never waits for it. Mapped, unlike the
  // quick reader: its reads are long and off the command thread.
  if (attached) {
    auto aside = open_archive_reader(data_dir / kArchiveFileName);
    Status set = aside ? db->attach_aside_reader(std::move(*aside)) : Status(fail(aside.error()));
    if (!set)
      bm::log::get("brindlemoor.store")->warn("long reads share the quick reader error={}", set.error().message());
  }
  // Without the thread the commits checkpoint as before, under the lock.
  if (auto started = db->checkpoint_off_lock(); !started)
    bm::log::get("brindlemoor.store")->warn("checkpoints stay in the commits error={}", started.error().message());
  return db;
}

Result<ArchiveDbPtr> open_archive() {
  auto dir = resolve_data_dir();
  if (!dir) return fail(dir.error());
  return open_archive_in(*dir);
}

}  // namespace bm::store
