// The read-only commands answer past the writer: while another thread holds
// the archive's writer in an open write transaction, each answers at once,
// exactly as it answered before, not with the rows being written; once they
// are committed the next answers show them. And a library page reads on a
// reader of its own, so neither it nor a quick command waits for the other.
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/queue.h"
#include "shell/headless_shell.h"
#include "store/settings_store.h"
#include "store/tags.h"
#include "tests/app/program_dispatch.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

using store::testing::exec_or_throw;

class QuickReads : public store::testing::FreshArchive {
 protected:
  Json answer(const std::string& name, const Json& args) {
    auto [ok, result] = testing::call_program_command(db_, tmp_ / "media", shell_, name, args);
    EXPECT_TRUE(ok) << name << ": " << result.dump();
    return result;
  }
  std::istringstream in_;
  std::ostringstream events_;
  std::shared_ptr<shell::Shell> shell_ = std::make_shared<shell::HeadlessShell>(in_, events_);
};

TEST_F(QuickReads, AnswerFromTheLastCommitWhileTheWriterIsInAWriteTransaction) {
  ASSERT_TRUE(db_->has_reader());
  exec("INSERT INTO sources (id, kind, display_name, enabled, config, created_at) "
       "VALUES ('s1', 'local_folder', 'Notes', 1, '{}', 0)");
  exec("INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at) "
       "VALUES ('d1', 's1', 'First', 'text', 'ready', 1000, 1000, 1000)");
  exec("INSERT INTO segments (doc_id, ord, text) VALUES ('d1', 0, 'a line')");

  struct Case {
    std::string name;
    Json args;
    bool written;  // the writer below changes what it answers
  };
  const std::vector<Case> commands = {
      {"settings_get", Json::object(), true},
      {"library_list", Json::object(), true},
      {"library_counts", Json::object(), true},
      {"sources_list", Json::object(), true},
      {"jobs_active", Json::object(), true},
      {"document_get", {{"docId", "d1"}}, true},
      {"document_segments", {{"docId", "d1"}}, true},
      {"tags_list", Json::object(), true},
      {"folders_list", Json::object(), true},
      {"document_folder", {{"docId", "d1"}}, false},
      {"speakers_list", Json::object(), false},
      {"authored_note_choices", {{"excludingDocId", ""}}, false},
      {"overview_state", {{"dayStartMs", 0}, {"noonMs", 500}, {"dayEndMs", 100000}}, true},
      {"summaries_for", {{"docId", "d1"}}, true},
      {"export_rules_list", Json::object(), false},
  };
  std::vector<Json> before;
  for (const auto& c : commands) before.push_back(answer(c.name, c.args));

  std::promise<void> writing, may_commit;
  std::thread writer([&] {
    auto w = db_->lock();
    auto tx = w->begin();
    EXPECT_TRUE(tx);
    exec_or_throw(*w, "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, "
                      "updated_at) VALUES ('d2', 's1', 'Second', 'text', 'ready', 2000, 2000, 2000)");
    exec_or_throw(*w, "UPDATE documents SET title = 'Renamed' WHERE id = 'd1'");
    exec_or_throw(*w, "UPDATE segments SET text = 'changed' WHERE doc_id = 'd1'");
    exec_or_throw(*w, "INSERT INTO summaries (doc_id, template, text, model, created_at) "
                      "VALUES ('d1', 'plain', 'In short', 'm', 3000)");
    exec_or_throw(*w, "INSERT INTO folders (id, name, normalized_name, created_at, updated_at) VALUES ('f1', 'Work', 'work', 0, 0)");
    EXPECT_TRUE(store::tag_document(*w, "d1", "urgent"));
    EXPECT_TRUE(store::change_settings(*w, [](store::Settings& s) { s.hide_fillers = !s.hide_fillers; }));
    EXPECT_TRUE(jobs::enqueue_job(*w, {.kind = jobs::JobKind::Sync, .source_id = std::string("s1"), .label = "Sync"}));
    writing.set_value();
    may_commit.get_future().wait();
    EXPECT_TRUE(tx->commit());
  });
  writing.get_future().wait();
  for (size_t i = 0; i < commands.size(); ++i)
    EXPECT_EQ(answer(commands[i].name, commands[i].args), before[i]) << commands[i].name;
  may_commit.set_value();
  writer.join();

  // The next answers show the commit.
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!commands[i].written) continue;
    EXPECT_NE(answer(commands[i].name, commands[i].args), before[i]) << commands[i].name;
  }
}

// A page under a filter holds its reader for all of its queries: were that
// the quick commands' reader, each one sent behind a slow page would wait for
// it on the command loop. Each side is held here by another thread, for as
// long as the other side's answers take; every answer must come meanwhile.
TEST_F(QuickReads, ALibraryPageAndTheQuickReadsNeverWaitForEachOther) {
  ASSERT_TRUE(db_->has_aside_reader());
  exec("INSERT INTO sources (id, kind, display_name, enabled, config, created_at) "
       "VALUES ('s1', 'local-folder', 'Notes', 1, '{}', 0)");
  exec("INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at) "
       "VALUES ('d1', 's1', 'First', 'text', 'ready', 1000, 1000, 1000), "
       "('d2', 's1', 'Second', 'audio', 'ready', 2000, 2000, 2000)");
  struct Held {
    const char* what;
    std::function<store::ReadLock()> take;
    std::vector<std::pair<std::string, Json>> answered_meanwhile;
  };
  const Json text_notes = {{"filter", {{"modalities", {"text"}}}}};
  const std::vector<Held> holds = {
      {"the quick reader", [this] { return db_->read(); },
       {{"library_list", text_notes},
        {"library_list", {{"filter", {{"modalities", {"audio"}}, {"trash", "both"}}}, {"sort", "title-asc"}}},
        {"library_list", {{"groupByDevice", true}, {"offset", 1}}}}},
      {"a page's reader", [this] { return db_->read_aside(); },
       {{"settings_get", Json::object()},
        {"sources_list", Json::object()},
        {"jobs_active", Json::object()},
        {"search_capabilities", Json::object()},
        {"library_counts", text_notes}}},
  };
  for (const Held& held : holds) {
    SCOPED_TRACE(held.what);
    std::promise<void> holding, may_release;
    std::thread holder([&] {
      auto hold = held.take();
      holding.set_value();
      may_release.get_future().wait();
    });
    holding.get_future().wait();
    auto answers = std::async(std::launch::async, [&] {
      std::vector<Json> out;
      for (const auto& [name, args] : held.answered_meanwhile) out.push_back(answer(name, args));
      return out;
    });
    // Generous: the answers take milliseconds; a wait for the hold never ends.
    const bool answered = answers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    may_release.set_value();
    holder.join();
    EXPECT_TRUE(answered) << "waited for the other reader";
    const std::vector<Json> got = answers.get();
    if (held.answered_meanwhile.front().first == "library_list")
      EXPECT_EQ(got.front()["total"], 1) << got.front().dump();
  }
}

}  // namespace
}  // namespace bm::app
