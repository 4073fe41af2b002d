// Shared pieces of the ingest tests: a real archive with its media folder, a
// scripted adapter whose answers each test writes as functions (and which
// can wait on the network until its call is cancelled), and small row
// readers for what the jobs leave behind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/ingest_job.h"
#include "ingest/source_registry.h"
#include "jobs/queue.h"
#include "store/archive_db.h"
#include "store/documents.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest::testing {

using bm::store::testing::count_rows;
using bm::store::testing::run_sql;

// Sets a file's modification time to the millisecond.
inline void set_mtime(const std::filesystem::path& p, int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = ms / 1000;
  times[0].tv_nsec = (ms % 1000) * 1'000'000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

using SyncScript = std::function<Result<SyncBatch>(const SyncContext&, const std::optional<std::string>&)>;
using FetchScript = std::function<Result<FetchedMedia>(const SyncContext&, const FetchRequest&)>;

// Answers sync and fetch from queues of scripted steps, each used once in
// order; the last one used repeats while the queue is empty. Records the cursors it was given.
class ScriptedAdapter final : public SourceAdapter {
 public:
  explicit ScriptedAdapter(store::SourceKind kind) : kind_(kind) {}
  store::SourceKind kind() const override { return kind_; }
  Status check(const store::Source& source) const override {
    std::lock_guard lock(mu_);
    if (refusal_) return fail(AppError::msg(*refusal_));
    return {};
  }
  Result<SyncBatch> sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const override {
    SyncScript step;
    {
      std::lock_guard lock(mu_);
      cursors_.push_back(cursor);
      if (!syncs_.empty()) {
        last_sync_ = syncs_.front();
        syncs_.pop_front();
      }
      if (!last_sync_) return fail(AppError::msg("no scripted sync"));
      step = last_sync_;
    }
    return step(ctx, cursor);
  }
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override {
    FetchScript step;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!fetches_.empty()) {
        last_fetch_ = fetches_.front();
        fetches_.pop_front();
      }
      if (!last_fetch_) return fail(AppError::msg("no scripted fetch"));
      step = last_fetch_;
    }
    return step(ctx, request);
  }

  void on_sync(SyncScript s) {
    std::lock_guard lock(mu_);
    syncs_.push_back(std::move(s));
  }
  void on_fetch(FetchScript f) {
    std::lock_guard lock(mu_);
    fetches_.push_back(std::move(f));
  }
  void refuse(std::string text) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(text);
  }
  // After a fetch that did not bring its note: this cursor, noting the one
  // it was given.
  std::optional<std::string> cursor_to_list_again(const std::optional<std::string>& cursor,
                                                  const store::Document& document) const override {
    std::lock_guard lock(mu_);
    list_again_asked_.push_back(cursor.value_or("<none>") + "|" + document.id);
    return list_again_;
  }
  void list_again_from(std::string cursor) {
    std::lock_guard lock(mu_);
    list_again_ = std::move(cursor);
  }
  std::vector<std::string> list_again_asked() const {
    std::lock_guard lock(mu_);
    return list_again_asked_;
  }
  std::vector<std::optional<std::string>> cursors() const {
    std::lock_guard lock(mu_);
    return cursors_;
  }
  std::vector<FetchRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  store::SourceKind kind_;
  mutable std::mutex mu_;
  mutable std::deque<SyncScript> syncs_;
  mutable std::deque<FetchScript> fetches_;
  mutable SyncScript last_sync_;
  mutable FetchScript last_fetch_;
  mutable std::vector<std::optional<std::string>> cursors_;
  mutable std::vector<FetchRequest> requests_;
  std::optional<std::string> refusal_;
  std::optional<std::string> list_again_;
  mutable std::vector<std::string> list_again_asked_;
};

// A batch step answering these items and cursor.
inline SyncScript answer(std::vector<RemoteItem> items, std::optional<std::string> next,
                         bool more = false, std::optional<int64_t> total = std::nullopt) {
  return [=](const SyncContext&, const std::optional<std::string>&) -> Result<SyncBatch> {
    return SyncBatch{items, next, more, total};
  };
}

// Waits like a call on the network that never answers, ending only when its
// job's flag is set (as an adapter checks it between pieces of work); the
// moment it saw the flag is kept.
struct Hang {
  std::shared_ptr<std::atomic<int64_t>> saw_cancel_at_ms = std::make_shared<std::atomic<int64_t>>(0);
  template <typename T>
  std::function<Result<T>(const SyncContext&)> step() const {
    auto at = saw_cancel_at_ms;
    return [at](const SyncContext& ctx) -> Result<T> {
      while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      at->store(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
      return fail(AppError::cancelled());
    };
  }
};

inline RemoteItem item(std::string external_id, std::string title = "Note",
                       store::Modality modality = store::Modality::Audio) {
  RemoteItem i;
  i.external_id = std::move(external_id);
  i.title = std::move(title);
  i.modality = modality;
  i.captured_at = 1'700'000'000'000;
  return i;
}

class IngestArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::open_archive_in(tmp_ / "data");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    media_ = tmp_ / "data" / "media";
    std::filesystem::create_directories(media_);
  }

  // A source row of the kind, with the kind text as its display name.
  void add_source(const std::string& id, store::SourceKind kind, bool enabled = true,
                  const std::string& config = "{}") {
    auto lock = db_->lock();
    run_sql(*lock, "DELETE FROM sources WHERE id = ?1", id);
    store::testing::add_source(*lock, id, std::string(store::to_text(kind)), config, enabled);
  }
  std::shared_ptr<ScriptedAdapter> adapter(store::SourceKind kind) {
    auto a = std::make_shared<ScriptedAdapter>(kind);
    adapters_.push_back(a);
    return a;
  }
  SourceRegistry& registry() {
    if (!registry_) registry_ = std::make_unique<SourceRegistry>(db_, media_, adapters_);
    return *registry_;
  }

  int64_t count(const std::string& sql) {
    auto lock = db_->lock();
    return count_rows(*lock, sql);
  }
  std::string text(const std::string& sql) {
    auto lock = db_->lock();
    auto v = lock->query_text(sql);
    return v && *v ? **v : std::string("<null>");
  }
  void sql(const std::string& statement) {
    auto lock = db_->lock();
    store::testing::exec_or_throw(*lock, statement);
  }
  std::string enqueue(const jobs::NewJob& job) {
    auto lock = db_->lock();
    auto id = jobs::enqueue_job(*lock, job);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  std::optional<jobs::Job> job(const std::string& id) {
    auto lock = db_->lock();
    auto j = jobs::get_job(*lock, id);
    return j ? *j : std::nullopt;
  }
  store::Document document(const std::string& id) {
    auto lock = db_->lock();
    auto d = store::get_document(*lock, id);
    EXPECT_TRUE(d) << id << ": " << d.error().message();
    return d.value_or(store::Document{});
  }

  store::testing::TempDir tmp_;
  store::ArchiveDbPtr db_;
  std::filesystem::path media_;
  std::vector<AdapterPtr> adapters_;
  std::unique_ptr<SourceRegistry> registry_;
};

}  // namespace bm::ingest::testing
