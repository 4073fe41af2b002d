// A real archive with a media store and one handwritten note for the page
// material and ink job tests, stroke files of block letters, bundles, and a
// helper stand-in that fails chosen calls and hands the rest to the real one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/private_temp.h"
#include "jobs/queue.h"
#include "store/media_store.h"
#include "store/pages.h"
#include "store/segments.h"
#include "tests/ink/stroke_pages.h"
#include "tests/ink/zip_fixture.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::ink::testing {

namespace fs = std::filesystem;

inline const fs::path kRealHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

inline std::vector<std::string> private_temp_files() {
  std::vector<std::string> out;
  auto dir = private_temp_dir();
  EXPECT_TRUE(dir);
  if (dir)
    for (const auto& e : fs::directory_iterator(*dir)) out.push_back(e.path().filename().string());
  return out;
}

class InkArchive : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    media_ = tmp_.path() / "media";
    fs::create_directories(media_);
    auto lock = db_->lock();
    store::testing::add_source(*lock, "rm", "re-markable");
    store::testing::add_doc(*lock, "d1", "rm", {.title = "Notebook", .modality = "ink", .status = "queued"});
  }
  void TearDown() override { EXPECT_EQ(private_temp_files(), std::vector<std::string>{}) << "a staged file was left"; }

  std::string store_media(const std::string& bytes, const std::string& ext) {
    auto stored = store::store_media_bytes(media_, bytes, ext);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? stored->sha : std::string();
  }
  // Stores the bytes as the note's media.
  std::string give_media(const std::string& bytes, const std::string& ext, const std::string& doc = "d1") {
    std::string sha = store_media(bytes, ext);
    auto lock = db_->lock();
    store::testing::run_sql(*lock, "UPDATE documents SET media_sha = ?2, media_ext = ?3 WHERE id = ?1", doc, sha, ext);
    return sha;
  }
  std::string enqueue(std::optional<std::string> payload = std::nullopt, const std::string& doc = "d1") {
    auto lock = db_->lock();
    jobs::NewJob job;
    job.kind = jobs::JobKind::InkConvert;
    job.doc_id = doc;
    job.unit = "pages";
    job.payload = std::move(payload);
    auto id = jobs::enqueue_job(*lock, job);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  std::vector<store::PageRecord> pages(const std::string& doc = "d1") {
    auto lock = db_->lock();
    auto rows = store::list_document_pages(*lock, doc);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<store::PageRecord>{};
  }
  std::vector<store::Segment> lines(const std::string& doc = "d1") {
    auto lock = db_->lock();
    auto rows = store::list_segments(*lock, doc);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<store::Segment>{};
  }
  std::string text_of(const std::string& sql) {
    auto lock = db_->lock();
    auto v = lock->query_text(sql);
    EXPECT_TRUE(v) << v.error().message();
    return v && *v ? **v : std::string("<null>");
  }
  // A stand-in helper: a shell script with the given body.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = tmp_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // The real helper, except that calls whose first two-or-three arguments
  // match `when` (a shell test) run `then`.
  fs::path helper_except(const std::string& name, const std::string& when, const std::string& then) {
    return script(name, "if " + when + "; then\n" + then + "\nfi\nexec '" + kRealHelper.string() + "' \"$@\"");
  }

  // The real helper, whose reply lines in a `subcommand` call (a run over a
  // range of pages) pass through `body`, a shell command run for each line
  // with the line in $line and its page in $page; it passes the line on only
  // when it prints it itself (printf '%s\n' "$line"). A body that ends the whole
  // run kills the process group ("kill -KILL 0").
  fs::path helper_filter(const std::string& name, const std::string& subcommand, const std::string& body) {
    const std::string real = "'" + kRealHelper.string() + "'";
    return script(name, "if [ \"$1\" = " + subcommand + " ]; then\n" + real +
                            " \"$@\" | while IFS= read -r line; do\n"
                            "page=$(printf '%s' \"$line\" | sed -n 's/.*\"page\":\\([0-9]*\\).*/\\1/p')\n" +
                            body + "\ndone\nexit 0\nfi\nexec " + real + " \"$@\"");
  }
  // The same where only page `page`'s line meets `then`; the others pass.
  fs::path helper_on_page(const std::string& name, const std::string& subcommand, int64_t page,
                          const std::string& then) {
    return helper_filter(name, subcommand,
                         "if [ \"$page\" = " + std::to_string(page) + " ]; then\n" + then +
                             "\nelse\n  printf '%s\\n' \"$line\"\nfi");
  }

  fs::path media_;
};

}  // namespace bm::ink::testing
