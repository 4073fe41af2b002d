// The import commands as the dispatcher runs them over a real archive: a
// dropped file and a podcast link answered with their reports (the podcast on
// a task), a missing argument refused before anything runs.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/headless_shell.h"
#include "store/launch_upkeep.h"
#include "tests/app/program_dispatch.h"
#include "tests/fakes/loopback_server.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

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

}  // namespace
}  // namespace bm::app
