// A real archive with a media folder whose files the purge and sweep tests
// write themselves, with modification times set an hour and more in the past
// (or left young) as each case needs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/media_store.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library::testing {

namespace fs = std::filesystem;
using store::testing::add_doc;
using store::testing::add_source;
using store::testing::run_sql;

// A 64-digit hash made of one repeated hex digit.
inline std::string sha_of(char c) { return std::string(64, c); }

// Sets the file's (or link's own) modification time `seconds_ago` back.
inline void set_age(const fs::path& p, int64_t seconds_ago) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class PurgeArchive : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    media_ = tmp_ / "data" / "media";
    fs::create_directories(media_);
  }

  // The blob's file in its fan-out folder, `size` bytes, two hours old
  // unless `young`.
  fs::path put_blob(const std::string& sha, const std::string& ext, size_t size, bool young = false) {
    fs::path p = media_ / sha.substr(0, 2) / (sha + "." + ext);
    return put_file(p, size, young);
  }
  fs::path put_file(const fs::path& p, size_t size, bool young = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    if (!young) set_age(p, 2 * 3600);
    return p;
  }
  bool blob_exists(const std::string& sha, const std::string& ext) {
    return fs::exists(fs::symlink_status(media_ / sha.substr(0, 2) / (sha + "." + ext)));
  }

  void sql(const std::string& statement) { exec(statement); }
  template <typename... A>
  void sql_with(const std::string& statement, const A&... args) {
    auto lock = db_->lock();
    run_sql(*lock, statement, args...);
  }
  void doc(const std::string& id, const std::string& source, store::testing::DocSpec spec = {}) {
    auto lock = db_->lock();
    add_doc(*lock, id, source, spec);
  }
  void media_of(const std::string& id, const std::optional<std::string>& sha,
                const std::optional<std::string>& ext) {
    sql_with("UPDATE documents SET media_sha = ?2, media_ext = ?3 WHERE id = ?1", id, sha, ext);
  }
  void page_of(const std::string& id, int64_t page_no, const std::string& sha, const std::string& ext,
               const std::optional<std::string>& strokes = std::nullopt) {
    sql_with(
        "INSERT INTO pages (doc_id, page_no, image_sha, image_ext, width, height, strokes_sha) "
        "VALUES (?1, ?2, ?3, ?4, 10, 10, ?5)",
        id, page_no, sha, ext, strokes);
  }
  std::string text(const std::string& q) {
    auto lock = db_->lock();
    auto v = lock->query_text(q);
    return v && *v ? **v : std::string("<null>");
  }

  fs::path media_;
};

}  // namespace bm::library::testing
