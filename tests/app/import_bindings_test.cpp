// The import commands as the dispatcher runs them over a real archive: a
// dropped file and a podcast link answered with their reports (both on
// tasks, so a command sent behind a drop answers while the drop works), a
// missing argument refused before anything runs; a full disk said as the
// disk that holds the archive, whether SQLite or a copy met it.
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/job_helpers.h"
#include "shell/headless_shell.h"
#include "store/launch_upkeep.h"
#include "tests/app/program_dispatch.h"
#include "tests/fakes/loopback_server.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;

class ImportBindings : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    ASSERT_TRUE(store::upkeep_sources(*lock));
  }
  std::pair<bool, std::string> call(const std::string& name, const Json& args) {
    std::istringstream in;
    std::ostringstream out;
    auto [ok, answer] = testing::call_program_command(
        db_, media_, std::make_shared<shell::HeadlessShell>(in, out), name, args);
    return {ok, answer.dump()};
  }
  std::filesystem::path media_ = tmp_.path() / "media";
};

TEST_F(ImportBindings, PodcastLinkIsImported) {
  fakes::LoopbackServer host([](httplib::Server& s) {
    s.Get("/Evening_news.mp3", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("mp3 bytes", "audio/mpeg");
    });
  });
  EXPECT_EQ(call("import_podcast", {{"url", host.url("/Evening_news.mp3")}}),
            std::make_pair(true, std::string(R"({"imported":1,"watchedFolders":0,"folderSyncQueued":0,)"
                                             R"("folderSyncProblem":null,"alreadyHad":0,"skipped":0,"problem":null,"problems":[]})")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE title = 'Evening news'"), 1);

  auto [ok, error] = call("import_podcast", Json::object());
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("url"), std::string::npos) << error;
}

TEST_F(ImportBindings, DroppedFileIsImported) {
  const auto file = tmp_.path() / "Shopping list.txt";
  std::ofstream(file) << "milk\n";
  const std::string gone = (tmp_.path() / "gone.txt").string();
  EXPECT_EQ(call("import_paths", {{"paths", {file.string(), gone}}}),
            std::make_pair(true, std::string(R"({"imported":1,"watchedFolders":0,"folderSyncQueued":0,)"
                                             R"("folderSyncProblem":null,"alreadyHad":0,"skipped":1,)"
                                             R"x("problem":")x" + gone + R"x( is no longer there.",)x"
                                             R"x("problems":[{"path":")x" + gone +
                                             R"x(","problem":")x" + gone + R"x( is no longer there."}]})x")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_tags WHERE tag = 'Text'"), 1);
  EXPECT_FALSE(call("import_paths", {{"paths", "not a list"}}).first);
}

// The drop is held inside its work by the test, which holds the archive's
// writer the drop needs for its first read: a quick command sent behind it
// on the same command loop answers all the same, and the drop answers with
// its report once it is let go.
TEST_F(ImportBindings, ACommandSentBehindADropAnswersWhileTheDropWorks) {
  using namespace std::chrono_literals;
  const auto file = tmp_.path() / "Minutes.txt";
  std::ofstream(file) << "the minutes\n";
  std::istringstream in;
  std::ostringstream out;
  Dispatcher d;
  bind_program_commands(d, std::make_shared<shell::HeadlessShell>(in, out));
  auto states = std::make_shared<StateRegistry>();
  states->manage(new_app_state(db_, media_));
  std::promise<std::pair<bool, Json>> dropped, quick;
  auto answer_to = [](std::promise<std::pair<bool, Json>>& p) {
    return [&p](bool ok, const Json& payload) { p.set_value({ok, payload}); };
  };
  std::optional<store::ArchiveLock> writer(db_->lock());
  std::thread command_loop([&] {
    d.dispatch_command(CommandCall("import_paths", Json{{"paths", {file.string()}}}, "main", answer_to(dropped),
                                   nullptr, states));
    d.dispatch_command(CommandCall("settings_get", Json::object(), "main", answer_to(quick), nullptr, states));
  });
  auto quick_answer = quick.get_future();
  auto drop_answer = dropped.get_future();
  EXPECT_EQ(quick_answer.wait_for(30s), std::future_status::ready) << "settings_get waited for the drop";
  EXPECT_EQ(drop_answer.wait_for(0s), std::future_status::timeout);
  writer.reset();
  command_loop.join();
  ASSERT_EQ(drop_answer.wait_for(60s), std::future_status::ready);
  auto [ok, report] = drop_answer.get();
  ASSERT_TRUE(ok) << report.dump();
  EXPECT_EQ(report["imported"], 1) << report.dump();
  EXPECT_TRUE(quick_answer.get().first);
  d.wait_for_tasks();
}

// SQLite's "database or disk is full" for a command's own write, and the
// system's ENOSPC for a dropped file's copy on a small disk of its own
// (mounted where this process may, as root): both say the README's text.
TEST_F(ImportBindings, AFullDiskIsSaidAsTheDiskThatHoldsTheArchive) {
  const std::string full(jobs::kArchiveDiskFull);
  exec("CREATE TRIGGER full_disk BEFORE INSERT ON sources BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  fs::create_directories(tmp_.path() / "Minutes");
  EXPECT_EQ(call("import_folder", {{"path", (tmp_.path() / "Minutes").string()}}),
            std::make_pair(false, Json(full).dump()));
  exec("DROP TRIGGER full_disk");

  fs::create_directories(media_);
  if (::mount("tmpfs", media_.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "a file system cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{media_};
  const auto large = tmp_.path() / "Recording.txt";
  std::ofstream(large) << std::string(1 << 20, 'a');
  auto [ok, text] = call("import_paths", {{"paths", {large.string()}}});
  ASSERT_TRUE(ok) << text;
  const Json report = Json::parse(text);
  EXPECT_EQ(report["skipped"], 1) << text;
  EXPECT_EQ(report["problem"], full) << text;
  EXPECT_EQ(report["problems"][0]["problem"], full) << text;
}

}  // namespace
}  // namespace bm::app
