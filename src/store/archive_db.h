// The archive connections and the small toolkit every repository writes SQL
// with: prepared statements (bind, step, read columns), a bounded
// per-connection statement cache, RAII transactions, and ArchiveDb: the one
// writing connection of the process behind one exclusive lock, and beside it
// a read-only connection behind a lock of its own for reads that need no write.
//
// Usage from a repository:
//   auto lock = db.lock();                        // holds the archive mutex
//   auto st = lock->cached("SELECT v FROM meta WHERE k = ?1");
//   if (!st) return fail(st.error());
//   st->bind(1, key);
//   auto row = st->step();                        // Result<bool>: true = row ready
//   ... st->col_text(0) ...
// A read that needs no write of its own takes db.read() in place of
// db.lock(): the same Connection& interface, read-only, past the writer.
// Statements handed out by cached() go back to the cache (reset, bindings
// cleared) when the Statement is destroyed; prepare() gives one that is
// finalised instead. A Statement must not outlive its Connection. cached() is
// for fixed SQL text: text built from a request (a filter's placeholder list)
// goes through prepare(), so the cache holds what the code can write.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/fair_mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bm::store {

class Connection;

// A blob parameter or column value.
using Blob = std::span<const uint8_t>;

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL's ?1, ?2 ... Text and blobs are copied.
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, Blob v);
  Statement& bind(int index, std::nullptr_t);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }
  // Binds the arguments to ?1, ?2 ... in order.
  template <typename... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  // A failure is a Db error carrying the database's message; a bind that
  // failed earlier is reported here.
  Result<bool> step();
  // Steps to the end, ignoring any rows (INSERT/UPDATE/DELETE, PRAGMA writes).
  Status run();
  // Resets to run again; bindings stay.
  void reset();

  int column_count() const;
  bool col_is_null(int i) const;
  int64_t col_i64(int i) const;
  double col_f64(int i) const;
  std::string col_text(int i) const;  // NULL reads as ""
  std::optional<std::string> col_opt_text(int i) const;
  std::optional<int64_t> col_opt_i64(int i) const;
  std::optional<double> col_opt_f64(int i) const;
  std::vector<uint8_t> col_blob(int i) const;
  std::string col_name(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* cache_slot) : stmt_(stmt), cache_slot_(cache_slot) {}
  void release();
  void note_bind(int rc);
  // The statement; a moved-from one ends the program loudly.
  sqlite3_stmt* live() const;

  sqlite3_stmt* stmt_ = nullptr;
  bool* cache_slot_ = nullptr;  // non-null: owned by the cache, marks "in use"
  int bind_rc_ = 0;             // first failing bind, reported by step()
};

class Transaction;

// Row writes to some tables through one connection, counted from the moment
// the watch was set (a write later rolled back counts too). Read from any thread.
struct TableWriteWatch {
  std::vector<std::string> tables;
  std::atomic<uint64_t> writes{0};
};

// One open SQLite connection with its statement cache. Not thread-safe by
// itself: ArchiveDb serialises every use.
class Connection {
 public:
  // Opens with sqlite3_open_v2; a failed open closes the half-opened handle.
  static Result<Connection> open(const std::filesystem::path& path, int flags);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A fresh statement, finalised when dropped.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache (prepared on first use). When the same text is
  // already checked out (a nested use), a fresh one is prepared instead. The
  // cache keeps at most kStatementCacheCapacity texts; past that the least
  // recently used one that is not checked out is finalised.
  Result<Statement> cached(std::string_view sql);
  static constexpr size_t kStatementCacheCapacity = 256;
  size_t statement_cache_size() const { return cache_.size(); }
  // Runs a script of one or more statements without parameters.
  Status exec(std::string_view sql);
  // "BEGIN IMMEDIATE" now: the write lock is taken at once, waiting up to the
  // busy timeout for another connection that holds it, so a transaction that
  // reads before it writes never fails at its first write for a lock held a
  // moment. The returned transaction rolls back when dropped uncommitted.
  Result<Transaction> begin();

  // Runs a one-row query reading column 0; none when there is no row.
  Result<std::optional<std::string>> query_text(std::string_view sql);
  Result<std::optional<int64_t>> query_i64(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // Rows written through the connection to the archive: all SQLite counts,
  // less those written under a ScratchWrites (the connection's own temporary
  // tables, which nothing kept from the archive reads).
  int64_t archive_changes() const;
  Status set_busy_timeout(int ms);
  // The database's current error message, as Db errors carry it.
  std::string errmsg() const;
  // That message as a Db error; memory running out is the OutOfMemory error.
  AppError db_error() const;

  sqlite3* raw() const { return db_; }
  // Drops every cached statement (they are prepared again on next use).
  void clear_statement_cache();

  // Counts every row inserted, updated or deleted in the named (rowid)
  // tables from now on, through SQLite's update hook. One watch per
  // connection: a new one replaces the last, which stops counting.
  std::shared_ptr<const TableWriteWatch> watch_table_writes(std::vector<std::string> tables);

  // What a user of the connection keeps beside it between uses (a cache of
  // what it read through it), one of each type, made empty on first use and
  // dropped with the connection. Guarded as the connection is.
  template <typename T>
  T& kept() {
    auto& slot = kept_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    uint64_t last_used = 0;
  };
  void close();
  void evict_least_recently_used();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<CacheEntry>> cache_;
  uint64_t cache_clock_ = 0;
  // The hook's target, kept alive while the hook may call it.
  std::shared_ptr<TableWriteWatch> write_watch_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> kept_;
  friend class ScratchWrites;
  int64_t scratch_changes_ = 0;
};

// While alive, the rows written through the connection count as writes to its
// temporary tables, not to the archive (see Connection::archive_changes).
class ScratchWrites {
 public:
  explicit ScratchWrites(Connection& conn);
  ~ScratchWrites();
  ScratchWrites(const ScratchWrites&) = delete;
  ScratchWrites& operator=(const ScratchWrites&) = delete;

 private:
  Connection& conn_;
  int64_t began_;
};

// BEGIN ... COMMIT; dropped without commit() it runs ROLLBACK.
class Transaction {
 public:
  // What a connection keeps of SQLite's page cache once a commit is through:
  // past this, the pages no statement holds are let go. A commit in which a
  // B-tree split renumbered pages (often so in commits that write the
  // full-text tables) walks every cached page; with up to the 64 MiB the
  // archive's settings allow held, that walk became a large part of a short
  // note's commit.
  // A page let go is read back from the memory-mapped file or the log when
  // next needed, for far less.
  static constexpr int64_t kCacheBytesAfterCommit = int64_t{8} << 20;

  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }
  Status commit();
  void rollback();  // errors are ignored; a no-op once committed
  bool active() const { return conn_ != nullptr; }

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

class ArchiveDb;

// A held connection: the lock is kept for as long as it lives.
class ConnectionHold {
 public:
  ConnectionHold(ConnectionHold&&) noexcept = default;
  ConnectionHold& operator=(ConnectionHold&&) = delete;
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& conn() const { return *conn_; }

 protected:
  ConnectionHold(FairMutex& mu, Connection* conn, std::atomic<std::thread::id>* owner)
      : lock_(mu), conn_(conn), owner_(owner) {
    owner_->store(std::this_thread::get_id());
  }
  // Clears the holder's mark; the mutex is released after, by lock_.
  void clear_owner();
  bool held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<FairMutex> lock_;
  Connection* conn_;
  std::atomic<std::thread::id>* owner_;  // the holding thread, for the re-entry check
};

// Holds the archive mutex for as long as it lives; gives the writing connection.
class ArchiveLock : public ConnectionHold {
 public:
  ArchiveLock(ArchiveLock&&) noexcept = default;
  ~ArchiveLock();

  // Read-only connections to the archive's file that the holder lends to
  // threads of its own for the hold, so that parts of one read run side by
  // side (a search's arms). They read what the writer reads, since the hold
  // keeps every writer out. Kept between holds, so each is opened once and
  // keeps its caches; whoever needs more opens them. Guarded by this lock.
  std::vector<Connection>& side_readers() const { return *side_readers_; }

 private:
  friend class ArchiveDb;
  ArchiveLock(FairMutex& mu, Connection* conn, std::atomic<std::thread::id>* owner,
              std::vector<Connection>* side_readers)
      : ConnectionHold(mu, conn, owner), side_readers_(side_readers) {}
  std::vector<Connection>* side_readers_;
};

// Holds a connection for reading only, in one read transaction: every
// statement of the hold sees the same commit, the last one made before its
// first read. A write through it fails ("attempt to write a readonly
// database"). With a reader connection open this waits for no writer: in WAL
// a reader's snapshot is never blocked by the writer's transaction. Keep it
// short and never across work outside SQL: while it is held the log cannot
// start over, and a checkpoint stops at the snapshot.
class ReadLock : public ConnectionHold {
 public:
  ReadLock(ReadLock&&) noexcept = default;
  ~ReadLock();

 private:
  friend class ArchiveDb;
  ReadLock(FairMutex& mu, Connection* conn, std::atomic<std::thread::id>* owner, bool on_writer);
  bool on_writer_;  // the writer's connection lent read-only (no reader open)
};

// Whether a failure is the archive's own storage giving out (the disk full,
// failing or read-only, memory exhausted) rather than anything about the row
// or file being written: every write after it would fail the same way.
bool archive_cannot_write(const AppError& error);
// Whether a failure is the archive's own disk being full: SQLite's "database
// or disk is full", or a file the archive writes (its media, models,
// recordings, backups), named in the error, refused for want of room or
// quota (ENOSPC, EDQUOT).
bool archive_disk_full(const AppError& error);

class WalCheckpointer;

// The archive connections of the process, shared through std::shared_ptr:
// the writer, behind one exclusive lock, and, once opened, a read-only
// reader behind its own. The locks are not re-entrant, stay usable after a
// holder fails, and are taken in the order asked for. Take one per logical
// operation; never across network, decoding, model or helper work.
class ArchiveDb {
 public:
  explicit ArchiveDb(Connection conn);
  ~ArchiveDb();
  ArchiveDb(const ArchiveDb&) = delete;
  ArchiveDb& operator=(const ArchiveDb&) = delete;

  // The writer. Taking it on a thread that holds lock() or read() is a
  // programming error that ends the program with a message, never a silent
  // deadlock: a thread holding one and waiting for the other could wait for
  // ever on a thread doing the reverse.
  ArchiveLock lock();
  // Threads waiting for lock() now, not its holder: upkeep that holds it
  // while nobody waits lets it go as soon as one does.
  size_t lock_waiters() const { return mu_.waiting(); }
  // A read of rows committed already. Without a reader (an in-memory archive,
  // a file not in WAL mode) it holds the writer's lock and connection,
  // switched to read-only for the hold, so every caller behaves the same
  // either way. Never for a read that must see the caller's own uncommitted
  // writes. The same re-entry rule as lock().
  ReadLock read();

  // A read that may take tens of milliseconds (a library page and its total)
  // on a reader of its own, so the quick reads of read() never wait behind
  // it. The same snapshot rule and re-entry rule as read(), and no thread
  // holds it together with lock() or read(). Without its reader it is read().
  ReadLock read_aside();

  // Gives read() a connection of its own: read-only, open on the same file
  // in WAL mode, with the settings reads need. Before the archive is shared; once.
  Status attach_reader(Connection reader);
  bool has_reader() const { return reader_.has_value(); }
  // The same for read_aside().
  Status attach_aside_reader(Connection reader);
  bool has_aside_reader() const { return aside_reader_.has_value(); }

  // Moves the log's checkpoints out of the commits, so out of this lock, to
  // a thread with a connection of its own (which reads and writes no rows).
  // For an archive file in WAL mode; once.
  Status checkpoint_off_lock();
  // The same with the archive's size measured in steps of this many pages
  // (see WalCheckpointer::kStepPages), for tests.
  Status checkpoint_off_lock(int64_t step_pages);
  // The thread, once started; none before.
  const WalCheckpointer* wal_checkpointer() const { return checkpointer_.get(); }

 private:
  enum class Lane { Writer, Reader, Aside };
  void check_not_held(Lane lane) const;

  FairMutex mu_;
  std::atomic<std::thread::id> owner_;
  Connection conn_;
  FairMutex reader_mu_;
  // The thread holding read(), on the reader or on the writer lent for it.
  std::atomic<std::thread::id> reader_owner_;
  // Closed before the writer, so the writer is the last connection and
  // leaves no log behind.
  std::optional<Connection> reader_;
  FairMutex aside_mu_;
  std::atomic<std::thread::id> aside_owner_;  // the thread holding read_aside()
  std::optional<Connection> aside_reader_;    // closed before the writer too
  std::vector<Connection> side_readers_;  // see ArchiveLock::side_readers; closed before the writer too
  // Goes first, so the writer is whole while it hands its checkpoints back.
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

using ArchiveDbPtr = std::shared_ptr<ArchiveDb>;

}  // namespace bm::store
