// Every command that takes a path refuses one with a control character in
// it, through the dispatcher over a real archive: the system would read such
// a path only up to its NUL and act on another folder than the one named.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "export/export_rule.h"
#include "shell/headless_shell.h"
#include "store/launch_upkeep.h"
#include "tests/app/program_dispatch.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;

class PathArguments : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    ASSERT_TRUE(store::upkeep_sources(*lock));
  }
  std::pair<bool, Json> call(const std::string& name, const Json& args) {
    std::istringstream in;
    std::ostringstream out;
    return testing::call_program_command(db_, media_, std::make_shared<shell::HeadlessShell>(in, out), name,
                                         args);
  }
  fs::path media_ = tmp_.path() / "media";
};

TEST_F(PathArguments, ControlCharactersAreRefusedByEveryCommandThatTakesAPath) {
  // "parent" and "parent/wanted" both exist, so the text up to the NUL names
  // a real folder and so does the whole text read as written.
  const fs::path parent = tmp_.path() / "parent";
  fs::create_directories(parent / "wanted");
  std::ofstream(parent / "stray.txt") << "never named\n";
  const std::string with_nul = parent.string() + std::string("\0", 1) + "/wanted";
  const std::string shown = parent.string() + "\xEF\xBF\xBD/wanted";
  const std::string with_escape = parent.string() + "\x1B[31m";

  auto watched = call("import_folder", {{"path", parent.string()}});
  ASSERT_TRUE(watched.first) << watched.second.dump();

  export_::ExportRule rule;
  rule.kind = export_::ExportRuleKind::Export;
  rule.name = "Out";
  rule.scope.source_id = "local-folder";
  rule.dest_dir = with_nul;
  rule.formats = {export_::FormatSpec{}};

  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"import_folder", {{"path", with_nul}}, "“" + shown + "” has a control character in it, so it cannot be watched"},
      {"import_folder", {{"path", with_escape}}, "“" + parent.string() + "\xEF\xBF\xBD[31m” has a control character in it, so it cannot be watched"},
      {"import_folder_forget", {{"path", with_nul}}, "“" + shown + "” has a control character in it, so no folder was paused"},
      {"export_documents",
       {{"docIds", Json::array({"any"})}, {"format", "markdown"}, {"destDir", with_nul}},
       "“" + shown + "” has a control character in it, so nothing was written there"},
      {"export_rule_save", {{"rule", export_::export_rule_to_json(rule)}},
       "“" + shown + "” has a control character in it, so the rule cannot write there"},
  };
  for (const Case& c : cases) {
    auto [ok, answer] = call(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    EXPECT_EQ(answer, Json(c.error)) << c.command;
  }
  auto dropped = call("import_paths", {{"paths", Json::array({with_nul})}});
  ASSERT_TRUE(dropped.first);
  EXPECT_EQ(dropped.second["problem"], Json("“" + shown + "” has a control character in it, so it was not imported"));

  // Nothing was watched, paused, imported or saved on the way.
  EXPECT_EQ(count("SELECT count(*) FROM sources WHERE kind = 'local-folder' AND id <> 'local-folder'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sources WHERE kind = 'local-folder' AND enabled = 1 AND id <> 'local-folder'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'sync'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM export_rules"), 0);
}

}  // namespace
}  // namespace bm::app
