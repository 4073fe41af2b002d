// Helpers shared by the store tests: a private temporary folder, a capture of
// the log lines, and archives built at an older schema version.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "store/archive_db.h"
#include "store/archive_open.h"
#include "store/migrations.h"
#include "store/vector_extension.h"

namespace bm::store::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bm-store-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// Records the program's loggers write while it lives, under the given filter
// (the store's own records by default).
class LogCapture {
 public:
  explicit LogCapture(std::string filter = "brindlemoor.store=info") : out_(std::tmpfile()) {
    bm::log::LogOptions o;
    o.filter = std::move(filter);
    o.no_color = "1";
    o.out = out_;
    bm::log::init_logging(o);
  }
  ~LogCapture() {
    bm::log::init_logging(bm::log::LogOptions{std::string(), std::nullopt, stderr});
    std::fclose(out_);
  }
  std::string text() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  size_t count(const std::string& needle) {
    std::string s = text();
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }
  bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }

 private:
  FILE* out_;
};

inline int file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The files under a folder, at any depth, whose bytes hold `needle`.
inline std::vector<std::string> files_holding(const fs::path& dir, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos)
      out.push_back(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Opens the archive file of `data_dir` and applies migrations 1..version only,
// as a build of that version would have left it.
inline Connection archive_at_version(const fs::path& data_dir, int64_t version) {
  register_vector_extension();
  fs::create_directories(data_dir);
  auto conn = open_archive_connection(data_dir / kArchiveFileName);
  if (!conn) throw std::runtime_error(conn.error().message());
  auto all = archive_migrations();
  auto ok = migrate_archive(*conn, data_dir, all.first(static_cast<size_t>(version)));
  if (!ok) throw std::runtime_error(ok.error().message());
  return std::move(*conn);
}

// A test whose archive is new and fully migrated, in its own folder.
inline void exec_or_throw(Connection& conn, const std::string& sql) {
  auto ok = conn.exec(sql);
  if (!ok) throw std::runtime_error(ok.error().message() + " in: " + sql);
}

#define BM_TEST_IDENTIFIER_COLUMNS                                                                       \
  "chunk_id, ord, kind, text, norm, confidence, family, addr_lo, addr_hi, epoch_day, month, day, year_inferred, " \
  "ambiguous, preferred"

// Every identifier row, written to the indexed table or made for the chunks
// above the identifier mark into the connection's own table (which a search,
// or the test, refreshes first): a FROM clause.
inline constexpr const char* kIdentifierRows =
    "(SELECT " BM_TEST_IDENTIFIER_COLUMNS " FROM chunk_identifiers UNION ALL SELECT " BM_TEST_IDENTIFIER_COLUMNS
    " FROM temp.unindexed_identifiers)";

inline int64_t count_rows(Connection& conn, const std::string& sql) {
  auto v = conn.query_i64(sql);
  if (!v) throw std::runtime_error(v.error().message());
  return v->value_or(-1);
}

// The steps of a statement's query plan, each followed by "; ". Only the
// plan shows a read that answers the same but no longer uses its index.
inline std::string query_plan(Connection& conn, const std::string& sql) {
  auto plan = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!plan) throw std::runtime_error(plan.error().message());
  std::string steps;
  while (*plan->step()) steps += plan->col_text(3) + "; ";
  return steps;
}

// The statements the connection runs while this lives whose text holds
// `part`, as written (parameters unbound).
class StatementTrace {
 public:
  StatementTrace(Connection& conn, std::string part) : db_(conn.raw()), part_(std::move(part)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::seen, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::vector<std::string> statements;

 private:
  static int seen(unsigned, void* self, void* stmt, void*) {
    auto& me = *static_cast<StatementTrace*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).find(me.part_) != std::string_view::npos) me.statements.push_back(sql);
    return 0;
  }
  sqlite3* db_;
  std::string part_;
};

// The archive's write lock held by a second connection of its own, as another
// process holding it would: until release(), every write through `db` fails
// at once (its connection no longer waits for a busy lock).
class HeldWriteLock {
 public:
  HeldWriteLock(ArchiveDb& db, const fs::path& archive_path) : db_(db) {
    auto conn = open_archive_connection(archive_path);
    if (!conn) throw std::runtime_error(conn.error().message());
    other_.emplace(std::move(*conn));
    exec_or_throw(*other_, "BEGIN IMMEDIATE");
    auto lock = db_.lock();
    if (!lock->set_busy_timeout(0)) throw std::runtime_error("could not set the busy timeout");
  }
  ~HeldWriteLock() { release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  void release() {
    if (!other_) return;
    (void)other_->exec("ROLLBACK");
    other_.reset();
    auto lock = db_.lock();
    (void)lock->set_busy_timeout(15000);
  }

 private:
  ArchiveDb& db_;
  std::optional<Connection> other_;
};

class FreshArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_archive_in(tmp_ / "data");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }

  void exec(const std::string& sql) {
    auto lock = db_->lock();
    exec_or_throw(*lock, sql);
  }
  int64_t count(const std::string& sql) {
    auto lock = db_->lock();
    return count_rows(*lock, sql);
  }

  TempDir tmp_;
  ArchiveDbPtr db_;
};

}  // namespace bm::store::testing
