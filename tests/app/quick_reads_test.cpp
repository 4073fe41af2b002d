// The read-only commands answer past the writer: while another thread holds
// the archive's writer in an open write transaction, each answers at once,
// exactly as it answered before, not with the rows being written; once they
// are committed the next answers show them.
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

}  // namespace
}  // namespace bm::app
