#include "store/archive_db.h"

#include <atomic>
#include <thread>

#include "store_test_util.h"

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

}  // namespace
}  // namespace bm::store
