#include "store/archive_db.h"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/row_reader.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::count_rows;
using testing::exec_or_throw;
using testing::TempDir;

class ArchiveDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_archive_connection(tmp_ / "t.sqlite");
    ASSERT_TRUE(c) << c.error().message();
    db_ = std::make_shared<ArchiveDb>(std::move(*c));
    exec_or_throw(*db_->lock(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT, b BLOB, f REAL)");
  }
  TempDir tmp_;
  ArchiveDbPtr db_;
};

// Memory refused to SQLite (by its heap limit here, by an address-space
// limit in use) is the memory error, not a database fault, through a
// statement and through exec alike; the connection answers again once
// memory is there.
TEST_F(ArchiveDbTest, MemoryRefusedToTheDatabaseIsTheMemoryError) {
  auto lock = db_->lock();
  const sqlite3_int64 before = sqlite3_hard_heap_limit64(-1);
  sqlite3_hard_heap_limit64(sqlite3_memory_used() + (8 << 20));
  auto queried = lock->query_i64("SELECT length(randomblob(64000000))");
  auto executed = lock->exec("CREATE TABLE big AS SELECT randomblob(64000000) AS b");
  sqlite3_hard_heap_limit64(before);
  ASSERT_FALSE(queried);
  ASSERT_FALSE(executed);
  for (const AppError& failed : {queried.error(), executed.error()}) {
    EXPECT_EQ(failed.message(),
              "There was not enough memory: the archive's database could not get the memory it needed. Close other "
              "programs, or let Brindlemoor use more memory, and try again.");
  }
  EXPECT_EQ(*lock->query_i64("SELECT length(randomblob(64000000))"), 64000000);
}

TEST_F(ArchiveDbTest, TransactionsCommitOrRollBackWhenDropped) {
  auto lock = db_->lock();
  {
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    exec_or_throw(*lock, "INSERT INTO t(k, v) VALUES (1, 'kept')");
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    exec_or_throw(*lock, "INSERT INTO t(k, v) VALUES (2, 'dropped')");
  }  // not committed
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(*lock->query_text("SELECT v FROM t"), "kept");
  // A failed BEGIN (already inside one) is an error, not a crash.
  exec_or_throw(*lock, "BEGIN");
  auto nested = lock->begin();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "database: cannot start a transaction within a transaction");
  exec_or_throw(*lock, "ROLLBACK");
}

// A commit lets go of the page cache past kCacheBytesAfterCommit (the
// archive's settings allow 64 MiB); within a transaction it may grow.
TEST_F(ArchiveDbTest, ACommitLeavesTheCacheSmall) {
  auto lock = db_->lock();
  auto cache_used = [&] {
    int used = 0, highest = 0;
    EXPECT_EQ(sqlite3_db_status(lock->raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
    return int64_t{used};
  };
  auto tx = lock->begin();
  ASSERT_TRUE(tx);
  // About 16 MiB of rows, every page of them dirty in the cache.
  exec_or_throw(*lock, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                       "INSERT INTO t(k, b) SELECT i, randomblob(4000) FROM n");
  EXPECT_GT(cache_used(), Transaction::kCacheBytesAfterCommit);
  ASSERT_TRUE(tx->commit());
  EXPECT_LE(cache_used(), Transaction::kCacheBytesAfterCommit);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM t WHERE length(b) = 4000"), 4000);
}

TEST_F(ArchiveDbTest, BindingsAndColumnsRoundTrip) {
  auto lock = db_->lock();
  const uint8_t bytes[] = {0, 1, 2, 255};
  auto ins = lock->cached("INSERT INTO t(k, v, b, f) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins);
  ins->bind_all(int64_t{1}, std::string("caf\xC3\xA9\0x", 7), Blob(bytes), 2.5);
  ASSERT_TRUE(ins->run());
  ins->reset();
  ins->bind_all(int64_t{2}, std::optional<std::string>(), Blob(), std::optional<double>());
  ASSERT_TRUE(ins->run());

  auto sel = lock->prepare("SELECT v, b, f FROM t ORDER BY k");
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->col_text(0), std::string("caf\xC3\xA9\0x", 7));  // embedded NUL kept
  EXPECT_EQ(sel->col_blob(1), std::vector<uint8_t>(bytes, bytes + 4));
  EXPECT_EQ(sel->col_f64(2), 2.5);
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->col_opt_text(0), std::nullopt);
  EXPECT_FALSE(sel->col_is_null(1));  // an empty blob is not NULL
  EXPECT_EQ(sel->col_opt_f64(2), std::nullopt);
  EXPECT_FALSE(*sel->step());

  // A bind to a parameter that does not exist is reported by step().
  auto bad = lock->prepare("SELECT ?1");
  bad->bind(2, int64_t{1});
  auto r = bad->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Db);
}

// Reading a column by name or by position: one set of storage-class rules and
// one error text naming the column.
TEST_F(ArchiveDbTest, ColumnsReadByNameOrPositionFollowOneRule) {
  auto lock = db_->lock();
  auto st = lock->prepare("SELECT 1 AS n, 'x' AS s, NULL AS z, 2.5 AS r, x'00' AS b");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  RowReader row(*st);
  EXPECT_EQ(row.i64("n").value(), 1);
  EXPECT_EQ(column_i64(*st, 0).value(), 1);
  EXPECT_EQ(row.text("s").value(), "x");
  EXPECT_EQ(column_text(*st, 1).value(), "x");
  EXPECT_EQ(row.opt_text("z").value(), std::nullopt);
  EXPECT_EQ(column_opt_i64(*st, 2).value(), std::nullopt);
  EXPECT_EQ(row.opt_number("n").value(), 1.0);

  const struct {
    const char* name;
    int index;
    const char* text;
  } wrong[] = {{"s", 1, "invalid column type Text at index: 1, name: s"},
               {"z", 2, "invalid column type Null at index: 2, name: z"},
               {"r", 3, "invalid column type Real at index: 3, name: r"},
               {"b", 4, "invalid column type Blob at index: 4, name: b"}};
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(row.i64(w.name).error(), AppError::db(w.text));
    EXPECT_EQ(column_i64(*st, w.index).error(), AppError::db(w.text));
  }
  EXPECT_EQ(row.opt_text("n").error(), AppError::db("invalid column type Integer at index: 0, name: n"));
  EXPECT_EQ(column_opt_text(*st, 0).error(), row.opt_text("n").error());
  EXPECT_EQ(row.opt_number("s").error(), AppError::db("invalid column type Text at index: 1, name: s"));
  EXPECT_EQ(row.text("missing").error(), AppError::db("invalid column name: missing"));
  EXPECT_EQ(column_text(*st, 5).error(), AppError::db("invalid column index: 5"));
  EXPECT_EQ(column_text(*st, -1).error(), AppError::db("invalid column index: -1"));
}

TEST_F(ArchiveDbTest, CachedStatementsAreReusedAndNestingIsSafe) {
  auto lock = db_->lock();
  exec_or_throw(*lock, "INSERT INTO t(k, v) VALUES (1, 'a'), (2, 'b')");
  const char* sql = "SELECT v FROM t WHERE k = ?1";
  sqlite3_stmt* first_raw = nullptr;
  {
    auto a = lock->cached(sql);
    first_raw = a->raw();
    a->bind(1, int64_t{1});
    ASSERT_TRUE(*a->step());
    // The same text while the first is checked out: a separate statement.
    auto b = lock->cached(sql);
    EXPECT_NE(b->raw(), first_raw);
    b->bind(1, int64_t{2});
    ASSERT_TRUE(*b->step());
    EXPECT_EQ(a->col_text(0), "a");
    EXPECT_EQ(b->col_text(0), "b");
  }
  // Back in the cache: the same statement, reset, bindings cleared.
  auto again = lock->cached(sql);
  EXPECT_EQ(again->raw(), first_raw);
  ASSERT_FALSE(*again->step());  // ?1 is NULL now: no row
  EXPECT_FALSE(lock->cached("SELEC nothing"));
}

TEST_F(ArchiveDbTest, LockSerialisesThreads) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto lock = db_->lock();
        // Read-modify-write under the lock: lost updates would show as gaps.
        auto next = lock->query_i64("SELECT COALESCE(MAX(k), 0) + 1 FROM t");
        auto st = lock->cached("INSERT INTO t(k, v) VALUES (?1, ?2)");
        st->bind_all(**next, std::to_string(t));
        ASSERT_TRUE(st->run()) << lock->errmsg();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lock = db_->lock();
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM t"), kThreads * kEach);
  EXPECT_EQ(count_rows(*lock, "SELECT MAX(k) FROM t"), kThreads * kEach);
}

// Broken invariants end the process with a message instead of a silent
// deadlock or a statement that quietly reads nothing.
TEST_F(ArchiveDbTest, BrokenInvariantsEndTheProgramLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto held = db_->lock();
        auto again = db_->lock();
      },
      "ArchiveDb::lock\\(\\) taken again on the thread that already holds it");
  EXPECT_DEATH(
      {
        auto lock = db_->lock();
        auto st = lock->prepare("SELECT 1");
        Statement moved = std::move(*st);
        (void)st->step();
      },
      "a moved-from or released Statement was used");
  // Released and taken again, on this thread or after another one, is fine.
  { auto first = db_->lock(); }
  std::thread([this] { auto other = db_->lock(); }).join();
  auto again = db_->lock();
  EXPECT_EQ(count_rows(*again, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(ArchiveDbTest, StatementCacheStaysBoundedAndKeepsCheckedOutStatements) {
  auto lock = db_->lock();
  exec_or_throw(*lock, "INSERT INTO t(k, v) VALUES (1, 'one')");
  const size_t cap = Connection::kStatementCacheCapacity;
  // Held across the flood below: eviction must not finalise it under us.
  auto held = lock->cached("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(held);
  for (size_t i = 0; i < 3 * cap; ++i) {
    auto st = lock->cached(fmt::format("SELECT {} + k FROM t", i));
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col_i64(0), static_cast<int64_t>(i) + 1);
  }
  EXPECT_LE(lock->statement_cache_size(), cap);
  held->bind(1, int64_t{1});
  ASSERT_TRUE(*held->step());
  EXPECT_EQ(held->col_text(0), "one");
  held = lock->prepare("SELECT 1");  // the cached one goes back
  auto again = lock->cached("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(again);
  EXPECT_LE(lock->statement_cache_size(), cap);
}

// The two ways read() can be served: a read-only connection of its own (an
// archive file in WAL mode, opened as the program opens it), or the writer
// lent read-only (an in-memory archive).
struct ReadMode {
  const char* name;
  bool own_reader;
};

class ArchiveReadTest : public ::testing::TestWithParam<ReadMode> {
 protected:
  void SetUp() override {
    if (GetParam().own_reader) {
      auto db = open_archive_in(tmp_ / "data");
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    } else {
      auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(c) << c.error().message();
      db_ = std::make_shared<ArchiveDb>(std::move(*c));
    }
    ASSERT_EQ(db_->has_reader(), GetParam().own_reader);
    exec_or_throw(*db_->lock(), "CREATE TABLE r (k INTEGER PRIMARY KEY, v TEXT)");
    exec_or_throw(*db_->lock(), "INSERT INTO r VALUES (1, 'committed')");
  }
  TempDir tmp_;
  ArchiveDbPtr db_;
};

// The archive's disk is full when SQLite says so or when one of its own
// files, named in the error, met ENOSPC or EDQUOT; an export folder's bare
// ENOSPC and other failures are not.
TEST(ArchiveDiskFull, SQLitesWordsAndTheSystemsForAFileOfTheArchive) {
  const std::string media = "/home/me/.local/share/com.brindlemoor/media/.incoming-1";
  struct Case {
    AppError error;
    bool full;
  };
  const std::vector<Case> cases = {
      {AppError::db(sqlite3_errstr(SQLITE_FULL)), true},
      {AppError::io_errno(ENOSPC, media), true},
      {AppError::io_errno(EDQUOT, media), true},
      {AppError::io_errno(ENOSPC), false},
      {AppError::io_errno(EFBIG, media), false},
      {AppError::io_errno(EIO, media), false},
      {AppError::db(sqlite3_errstr(SQLITE_IOERR)), false},
      {AppError::msg(AppError::io_errno(ENOSPC, media).text()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_disk_full(c.error), c.full) << c.error.debug_string();
}

INSTANTIATE_TEST_SUITE_P(Modes, ArchiveReadTest,
                         ::testing::Values(ReadMode{"OwnReader", true}, ReadMode{"WriterLent", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads see what was committed and refuse to write, loudly, either way; the
// writer is whole again once a lent hold ends.
TEST_P(ArchiveReadTest, ReadsSeeCommitsAndRefuseWrites) {
  {
    auto r = db_->read();
    EXPECT_EQ(count_rows(*r, "SELECT count(*) FROM r"), 1);
    EXPECT_EQ(*r->query_text("SELECT v FROM r WHERE k = 1"), "committed");
    auto wrote = r->exec("INSERT INTO r VALUES (2, 'through the reader')");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().message(), "database: attempt to write a readonly database");
    auto nested = r->begin();
    EXPECT_FALSE(nested) << "a hold runs in a read transaction of its own";
  }
  exec_or_throw(*db_->lock(), "INSERT INTO r VALUES (2, 'after')");
  auto r = db_->read();
  EXPECT_EQ(count_rows(*r, "SELECT count(*) FROM r"), 2);
}

// Neither lock is re-entrant, and a thread holding one must not wait for
// the other: each of these ends the program with its reason, in both modes.
TEST_P(ArchiveReadTest, TakingALockAgainOnTheHoldingThreadEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ auto w = db_->lock(); auto r = db_->read(); },
               "ArchiveDb::read\\(\\) taken on the thread that holds lock\\(\\)");
  EXPECT_DEATH({ auto r = db_->read(); auto w = db_->lock(); },
               "ArchiveDb::lock\\(\\) taken on the thread that holds read\\(\\)");
  EXPECT_DEATH({ auto r = db_->read(); auto again = db_->read(); },
               "ArchiveDb::read\\(\\) taken again on the thread that already holds it");
  // One after the other on one thread, or beside another thread's hold, is fine.
  { auto r = db_->read(); }
  { auto w = db_->lock(); }
  std::thread([this] { auto other = db_->read(); }).join();
  EXPECT_EQ(count_rows(*db_->read(), "SELECT count(*) FROM r"), 1);
}

// A long read keeps to a reader of its own beside the quick reader: it reads
// the last commit and refuses writes as read() does, and no thread holds it
// with another lock, in either order.
TEST(ArchiveReader, AReadAsideIsAReaderOfItsOwnHeldAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  auto db = open_archive_in(tmp / "data");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->has_aside_reader());
  exec_or_throw(*(*db)->lock(), "CREATE TABLE r (k INTEGER PRIMARY KEY, v TEXT)");
  exec_or_throw(*(*db)->lock(), "INSERT INTO r VALUES (1, 'committed')");
  {
    auto aside = (*db)->read_aside();
    // Held here, it keeps no quick read waiting (a generous deadline: the
    // read takes microseconds; one waiting for this hold never ends).
    auto quick = std::async(std::launch::async, [&] { return count_rows(*(*db)->read(), "SELECT count(*) FROM r"); });
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(quick.get(), 1);
    EXPECT_EQ(count_rows(*aside, "SELECT count(*) FROM r"), 1);
    auto wrote = aside->exec("INSERT INTO r VALUES (2, 'through the reader')");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().message(), "database: attempt to write a readonly database");
  }
  ArchiveDb& d = **db;
  EXPECT_DEATH({ auto a = d.read_aside(); auto r = d.read(); },
               "ArchiveDb::read\\(\\) taken on the thread that holds read_aside\\(\\)");
  EXPECT_DEATH({ auto r = d.read(); auto a = d.read_aside(); },
               "ArchiveDb::read_aside\\(\\) taken on the thread that holds read\\(\\)");
  EXPECT_DEATH({ auto a = d.read_aside(); auto w = d.lock(); },
               "ArchiveDb::lock\\(\\) taken on the thread that holds read_aside\\(\\)");
  EXPECT_DEATH({ auto w = d.lock(); auto a = d.read_aside(); },
               "ArchiveDb::read_aside\\(\\) taken on the thread that holds lock\\(\\)");
  EXPECT_DEATH({ auto a = d.read_aside(); auto again = d.read_aside(); },
               "ArchiveDb::read_aside\\(\\) taken again on the thread that already holds it");
}

// With a reader of its own, a read waits for no writer: it answers while
// another thread holds the writer in an open write transaction, sees the last
// commit and not the rows being written, and keeps one commit for the whole
// hold even when the writer commits in the middle of it.
TEST(ArchiveReader, ReadsPassAnOpenWriteTransactionAndKeepOneCommitPerHold) {
  TempDir tmp;
  auto db = open_archive_in(tmp / "data");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->has_reader());
  exec_or_throw(*(*db)->lock(), "CREATE TABLE r (k INTEGER PRIMARY KEY, v TEXT)");
  exec_or_throw(*(*db)->lock(), "INSERT INTO r VALUES (1, 'committed')");

  std::promise<void> writing, may_commit, committed;
  std::thread writer([&, db = *db] {
    auto w = db->lock();
    auto tx = w->begin();
    exec_or_throw(*w, "INSERT INTO r VALUES (2, 'uncommitted')");
    writing.set_value();
    may_commit.get_future().wait();
    EXPECT_TRUE(tx->commit());
    committed.set_value();
  });
  writing.get_future().wait();
  {
    auto r = (*db)->read();
    EXPECT_EQ(count_rows(*r, "SELECT count(*) FROM r"), 1);
    may_commit.set_value();
    committed.get_future().wait();
    // The same hold: still the commit of its first read.
    EXPECT_EQ(count_rows(*r, "SELECT count(*) FROM r"), 1);
    EXPECT_EQ(count_rows(*r, "SELECT count(*) FROM r WHERE v = 'uncommitted'"), 0);
  }
  writer.join();
  EXPECT_EQ(count_rows(*(*db)->read(), "SELECT count(*) FROM r"), 2);
}

// Only a read-only connection on a file in WAL mode may serve reads apart
// from the writer.
TEST_F(ArchiveDbTest, AReaderMustBeReadOnlyAndInWal) {
  auto writable = open_archive_connection(tmp_ / "t.sqlite");
  ASSERT_TRUE(writable);
  auto refused = db_->attach_reader(std::move(*writable));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the archive's reader must be read-only");

  {
    auto rollback = Connection::open(tmp_ / "rollback.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(rollback);
    exec_or_throw(*rollback, "CREATE TABLE x (a)");
  }
  ArchiveDb other(*Connection::open(tmp_ / "rollback.sqlite", SQLITE_OPEN_READWRITE));
  auto not_wal = other.attach_reader(*open_archive_reader(tmp_ / "rollback.sqlite"));
  ASSERT_FALSE(not_wal);
  EXPECT_EQ(not_wal.error().message(), "the archive is not in WAL mode: reads stay on the writer");
  EXPECT_FALSE(other.has_reader());

  ASSERT_TRUE(db_->attach_reader(*open_archive_reader(tmp_ / "t.sqlite")));
  EXPECT_TRUE(db_->has_reader());
}

}  // namespace
}  // namespace bm::store
