// A real archive on disk for the audio tests: a source, documents with the
// columns transcription reads (media, duration, language), and readers of
// the rows the commands and the job write.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "jobs/job.h"
#include "jobs/queue.h"
#include "tests/store/store_test_util.h"

namespace bm::audio::testing {

// Puts rows into a fresh archive and reads them back with plain SQL. SetUp has to run first, since
// it makes the media folder and the source "src" that Doc names by default, so a document needs
// little more than an id. Each helper takes the database lock for its own call only, and a failed
// call becomes an exception that ends the test.
class AudioArchive : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    media_ = tmp_ / "data" / "media";
    std::filesystem::create_directories(media_);
    add_source("src");
  }

  void run(const std::string& sql) {
    auto lock = db_->lock();
    store::testing::exec_or_throw(*lock, sql);
  }

  // The values bind to ?1 to ?4 in argument order. Cloud transcription stays off unless a test
  // asks for it.
  void add_source(const std::string& id, const std::string& config = "{}", bool cloud = false) {
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO sources(id, kind, enabled, display_name, config, cloud_transcribe, created_at) "
        "VALUES(?1,'local-folder',1,?2,?3,?4,0)");
    st->bind_all(id, "Source " + id, config, cloud);
    check(st->run());
  }

  struct Doc {
    std::string id;
    std::string source_id = "src";
    std::string title = "Meeting";
    std::string modality = "audio";
    std::optional<int64_t> duration_ms;
    std::optional<std::string> media_sha;
    std::optional<std::string> media_ext;
    std::optional<std::string> lang;
  };
  void add_doc(const Doc& d) {
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO documents(id, source_id, title, modality, status, captured_at, duration_ms, media_sha, "
        "media_ext, lang, created_at, updated_at) VALUES(?1,?2,?3,?4,'ready',0,?5,?6,?7,?8,0,0)");
    st->bind_all(d.id, d.source_id, d.title, d.modality, d.duration_ms, d.media_sha, d.media_ext, d.lang);
    check(st->run());
  }

  // A failed query throws with its SQL appended, while an empty optional is passed on as an
  // answer.
  std::optional<std::string> text(const std::string& sql) {
    auto lock = db_->lock();
    auto v = lock->query_text(sql);
    if (!v) throw std::runtime_error(v.error().message() + " in: " + sql);
    return *v;
  }
  std::optional<int64_t> number(const std::string& sql) {
    auto lock = db_->lock();
    auto v = lock->query_i64(sql);
    if (!v) throw std::runtime_error(v.error().message() + " in: " + sql);
    return *v;
  }

  jobs::Job job(const std::string& id) {
    auto lock = db_->lock();
    auto j = jobs::get_job(*lock, id);
    // The lookup can fail, or succeed and find no job. Both throw, so the double dereference below
    // has a value.
    if (!j || !*j) throw std::runtime_error("no job " + id);
    return **j;
  }

  template <typename R>
  static void check(const R& r) {
    if (!r) throw std::runtime_error(r.error().message());
  }

  std::filesystem::path media_;
};

}  // namespace bm::audio::testing
