// Statements, the statement cache, transactions and the locked archive handle.
// Every failure carries the database's own message as a Db error.
#include "store/archive_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "store/wal_checkpointer.h"

namespace bm::store {

namespace {

// Memory running out inside SQLite (its allocator refused, or the log's
// index or the file could not be mapped into the address space) is said as
// memory, never as a fault of the database or of the disk.
bool out_of_memory(int rc, int os_errno) {
  if ((rc & 0xff) == SQLITE_NOMEM || rc == SQLITE_IOERR_NOMEM) return true;
  return (rc == SQLITE_IOERR_SHMMAP || rc == SQLITE_IOERR_MMAP) && os_errno == ENOMEM;
}

AppError sqlite_error(int rc, int os_errno, std::string text) {
  if (out_of_memory(rc, os_errno))
    return AppError::out_of_memory("the archive's database could not get the memory it needed");
  return AppError::db(std::move(text));
}

AppError sqlite_error(sqlite3* db, int rc) {
  if (!db) return sqlite_error(rc, 0, sqlite3_errstr(rc));
  return sqlite_error(sqlite3_extended_errcode(db), sqlite3_system_errno(db), sqlite3_errmsg(db));
}

AppError stmt_error(sqlite3_stmt* stmt) { return sqlite_error(sqlite3_db_handle(stmt), SQLITE_ERROR); }

// A broken invariant is a programming error: said on stderr, then the process
// ends, rather than a wrong answer or a silent hang later. Checked in release
// builds too; each check is one comparison.
[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      cache_slot_(std::exchange(o.cache_slot_, nullptr)),
      bind_rc_(std::exchange(o.bind_rc_, 0)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_slot_ = std::exchange(o.cache_slot_, nullptr);
    bind_rc_ = std::exchange(o.bind_rc_, 0);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cache_slot_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cache_slot_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_slot_ = nullptr;
}

sqlite3_stmt* Statement::live() const {
  if (!stmt_) invariant_broken("a moved-from or released Statement was used");
  return stmt_;
}

void Statement::note_bind(int rc) {
  live();
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind(int index, int64_t v) {
  note_bind(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Statement& Statement::bind(int index, double v) {
  note_bind(sqlite3_bind_double(stmt_, index, v));
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  note_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, Blob v) {
  // A zero-length blob is still a blob, not NULL.
  static const uint8_t empty = 0;
  const void* data = v.empty() ? &empty : v.data();
  note_bind(sqlite3_bind_blob64(stmt_, index, data, v.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) {
    return fail(sqlite_error(bind_rc_, 0, sqlite3_errstr(bind_rc_)));
  }
  int rc = sqlite3_step(live());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  AppError err = stmt_error(stmt_);
  sqlite3_reset(stmt_);
  return fail(std::move(err));
}

Status Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(live()); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::col_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

int64_t Statement::col_i64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::col_f64(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::col_text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::optional<std::string> Statement::col_opt_text(int i) const {
  if (col_is_null(i)) return std::nullopt;
  return col_text(i);
}

std::optional<int64_t> Statement::col_opt_i64(int i) const {
  if (col_is_null(i)) return std::nullopt;
  return col_i64(i);
}

std::optional<double> Statement::col_opt_f64(int i) const {
  if (col_is_null(i)) return std::nullopt;
  return col_f64(i);
}

std::vector<uint8_t> Statement::col_blob(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  return std::vector<uint8_t>(p, p + n);
}

std::string Statement::col_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    AppError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      cache_clock_(std::exchange(o.cache_clock_, 0)),
      write_watch_(std::move(o.write_watch_)),
      kept_(std::move(o.kept_)),
      scratch_changes_(std::exchange(o.scratch_changes_, 0)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    cache_clock_ = std::exchange(o.cache_clock_, 0);
    write_watch_ = std::move(o.write_watch_);
    kept_ = std::move(o.kept_);
    scratch_changes_ = std::exchange(o.scratch_changes_, 0);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::clear_statement_cache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second->in_use) {
      ++it;  // still held by a Statement; dropped when the connection closes
      continue;
    }
    sqlite3_finalize(it->second->stmt);
    it = cache_.erase(it);
  }
}

namespace {

void count_table_write(void* watch, int, const char*, const char* table, sqlite3_int64) {
  auto* w = static_cast<TableWriteWatch*>(watch);
  for (const auto& name : w->tables)
    if (name == table) {
      w->writes.fetch_add(1);
      return;
    }
}

}  // namespace

std::shared_ptr<const TableWriteWatch> Connection::watch_table_writes(std::vector<std::string> tables) {
  auto watch = std::make_shared<TableWriteWatch>();
  watch->tables = std::move(tables);
  sqlite3_update_hook(db_, count_table_write, watch.get());
  write_watch_ = watch;
  return watch;
}

void Connection::close() {
  if (!db_) return;
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry->stmt);
  cache_.clear();
  // close_v2 defers the close while a statement is still unfinalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    AppError err = db_error();
    sqlite3_finalize(stmt);
    return fail(std::move(err));
  }
  return Statement(stmt, nullptr);
}

void Connection::evict_least_recently_used() {
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second->in_use) continue;  // a Statement points at its slot
    if (oldest == cache_.end() || it->second->last_used < oldest->second->last_used) oldest = it;
  }
  if (oldest == cache_.end()) return;
  sqlite3_finalize(oldest->second->stmt);
  cache_.erase(oldest);
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    if (it->second->in_use) return prepare(sql);
    it->second->in_use = true;
    it->second->last_used = ++cache_clock_;
    return Statement(it->second->stmt, &it->second->in_use);
  }
  if (cache_.size() >= kStatementCacheCapacity) evict_least_recently_used();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    AppError err = db_error();
    sqlite3_finalize(stmt);
    return fail(std::move(err));
  }
  auto entry = std::make_unique<CacheEntry>();
  entry->stmt = stmt;
  entry->in_use = true;
  entry->last_used = ++cache_clock_;
  bool* slot = &entry->in_use;
  cache_.emplace(std::string(sql), std::move(entry));
  return Statement(stmt, slot);
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(sqlite_error(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_), std::move(msg)));
  }
  return {};
}

Result<Transaction> Connection::begin() {
  // IMMEDIATE: the write lock is taken here, where a busy archive is waited
  // for. A deferred transaction that read first and then wrote asked for it
  // at its first write, and SQLite does not wait there (waiting could
  // deadlock two readers that both want to write): another connection
  // holding it for a moment (the checkpoint thread starting the log over,
  // another process writing) failed the write at once with "database is
  // locked". A read-only connection's IMMEDIATE is a plain BEGIN.
  if (auto s = exec("BEGIN IMMEDIATE"); !s) return fail(s.error());
  return Transaction(this);
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto st = cached(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return st->col_opt_text(0);
}

Result<std::optional<int64_t>> Connection::query_i64(std::string_view sql) {
  auto st = cached(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  return st->col_opt_i64(0);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::archive_changes() const { return sqlite3_total_changes64(db_) - scratch_changes_; }

ScratchWrites::ScratchWrites(Connection& conn) : conn_(conn), began_(sqlite3_total_changes64(conn.raw())) {}
ScratchWrites::~ScratchWrites() { conn_.scratch_changes_ += sqlite3_total_changes64(conn_.raw()) - began_; }

Status Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return fail(db_error());
  return {};
}

std::string Connection::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

AppError Connection::db_error() const {
  if (!db_) return AppError::db(errmsg());
  return sqlite_error(db_, SQLITE_ERROR);
}

// ---- Transaction ----

Status Transaction::commit() {
  if (!conn_) return {};
  auto s = conn_->exec("COMMIT");
  if (!s) return s;
  int used = 0, highest = 0;
  if (sqlite3_db_status(conn_->raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK &&
      used > kCacheBytesAfterCommit)
    sqlite3_db_release_memory(conn_->raw());
  conn_ = nullptr;
  return s;
}

void Transaction::rollback() {
  if (!conn_) return;
  (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

// ---- ArchiveDb ----

void ConnectionHold::clear_owner() {
  // Cleared before the mutex is released, so the next holder's mark stays.
  if (held()) owner_->store(std::thread::id());
}

ArchiveLock::~ArchiveLock() { clear_owner(); }

namespace {

Status run_cached(Connection& conn, std::string_view sql) {
  BM_TRY(auto st, conn.cached(sql));
  return st.run();
}

}  // namespace

ReadLock::ReadLock(FairMutex& mu, Connection* conn, std::atomic<std::thread::id>* owner, bool on_writer)
    : ConnectionHold(mu, conn, owner), on_writer_(on_writer) {
  // The writer lent for reading refuses writes as the reader would.
  if (on_writer_) (void)run_cached(**this, "PRAGMA query_only = 1");
  // Deferred: the snapshot is taken by the hold's first read.
  if (auto begun = run_cached(**this, "BEGIN"); !begun)
    bm::log::get("brindlemoor.store")->warn("a read runs without its own transaction error={}", begun.error().message());
}

ReadLock::~ReadLock() {
  if (!held()) return;
  Connection& conn = **this;
  if (!sqlite3_get_autocommit(conn.raw()) && !run_cached(conn, "COMMIT")) (void)conn.exec("ROLLBACK");
  if (on_writer_) (void)run_cached(conn, "PRAGMA query_only = 0");
  clear_owner();
}

ArchiveDb::ArchiveDb(Connection conn) : conn_(std::move(conn)) {}

ArchiveDb::~ArchiveDb() = default;

Status ArchiveDb::checkpoint_off_lock() { return checkpoint_off_lock(WalCheckpointer::kStepPages); }

Status ArchiveDb::checkpoint_off_lock(int64_t step_pages) {
  auto held = lock();
  if (checkpointer_) return {};
  const char* file = sqlite3_db_filename(held->raw(), "main");
  if (!file || !*file) return fail(AppError::msg("the archive has no file to checkpoint"));
  BM_TRY(checkpointer_, WalCheckpointer::start(*held, file, step_pages));
  return {};
}

namespace {

// A connection read() or read_aside() may take: read-only, and in WAL mode,
// where a reader never waits for the writer nor blocks its commits.
Status check_reader(Connection& reader) {
  if (!sqlite3_db_readonly(reader.raw(), "main"))
    return fail(AppError::msg("the archive's reader must be read-only"));
  BM_TRY(auto mode, reader.query_text("PRAGMA journal_mode"));
  if (mode.value_or("") != "wal") return fail(AppError::msg("the archive is not in WAL mode: reads stay on the writer"));
  return {};
}

}  // namespace

Status ArchiveDb::attach_reader(Connection reader) {
  if (reader_) return fail(AppError::msg("the archive has a reader already"));
  BM_TRY_STATUS(check_reader(reader));
  reader_.emplace(std::move(reader));
  return {};
}

Status ArchiveDb::attach_aside_reader(Connection reader) {
  if (aside_reader_) return fail(AppError::msg("the archive has a reader aside already"));
  BM_TRY_STATUS(check_reader(reader));
  aside_reader_.emplace(std::move(reader));
  return {};
}

void ArchiveDb::check_not_held(Lane lane) const {
  // No lock is re-entrant, and a thread holding one while it waits for
  // another could wait for ever on a thread doing the reverse; without a
  // reader read() is the writer's lock.
  static constexpr const char* kNames[] = {"lock()", "read()", "read_aside()"};
  const auto me = std::this_thread::get_id();
  const std::atomic<std::thread::id>* owners[] = {&owner_, &reader_owner_, &aside_owner_};
  for (int held = 0; held < 3; ++held) {
    if (owners[held]->load() != me) continue;
    const int wanted = static_cast<int>(lane);
    const std::string what =
        held == wanted ? fmt::format("ArchiveDb::{} taken again on the thread that already holds it", kNames[held])
                       : fmt::format("ArchiveDb::{} taken on the thread that holds {}", kNames[wanted], kNames[held]);
    invariant_broken(what.c_str());
  }
}

ArchiveLock ArchiveDb::lock() {
  check_not_held(Lane::Writer);
  return ArchiveLock(mu_, &conn_, &owner_, &side_readers_);
}

ReadLock ArchiveDb::read() {
  check_not_held(Lane::Reader);
  // The holder is marked as a reader either way, so the re-entry check says
  // the same with or without a reader.
  if (reader_) return ReadLock(reader_mu_, &*reader_, &reader_owner_, false);
  return ReadLock(mu_, &conn_, &reader_owner_, true);
}

ReadLock ArchiveDb::read_aside() {
  if (!aside_reader_) return read();
  check_not_held(Lane::Aside);
  return ReadLock(aside_mu_, &*aside_reader_, &aside_owner_, false);
}

bool archive_cannot_write(const AppError& error) {
  if (error.is(ErrorKind::Io)) return true;
  if (!error.is(ErrorKind::Db)) return false;
  // A failed statement carries SQLite's own text, which for these codes is
  // always their fixed description.
  for (int code : {SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM, SQLITE_READONLY, SQLITE_CANTOPEN, SQLITE_CORRUPT})
    if (error.text() == sqlite3_errstr(code)) return true;
  return false;
}

bool archive_disk_full(const AppError& error) {
  if (error.is(ErrorKind::Db)) return error.text() == sqlite3_errstr(SQLITE_FULL);
  if (!error.is(ErrorKind::Io)) return false;
  // The archive's stores name the file they could not write, before the
  // system's words and number (AppError::io_errno); an export folder's
  // writes name none, and a full export disk is not the archive's.
  for (int err : {ENOSPC, EDQUOT})
    if (error.text().ends_with(": " + AppError::io_errno(err).text())) return true;
  return false;
}

}  // namespace bm::store
