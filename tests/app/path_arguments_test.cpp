// Every command that takes a path refuses one with a control character (C0
// or C1) or a bidirectional or line-breaking format character in it, through
// the dispatcher over a real archive: the system would read such a path only
// up to its NUL and act on another folder than the one named, or show it as
// another path than the one it acts on.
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
      {"import_folder", {{"path", with_nul}}, "“" + shown + "” has a control or formatting character in it, so it cannot be watched"},
      {"import_folder", {{"path", with_escape}}, "“" + parent.string() + "\xEF\xBF\xBD[31m” has a control or formatting character in it, so it cannot be watched"},
      {"import_folder_forget", {{"path", with_nul}}, "“" + shown + "” has a control or formatting character in it, so no folder was paused"},
      {"export_documents",
       {{"docIds", Json::array({"any"})}, {"format", "markdown"}, {"destDir", with_nul}},
       "“" + shown + "” has a control or formatting character in it, so nothing was written there"},
      {"export_rule_save", {{"rule", export_::export_rule_to_json(rule)}},
       "“" + shown + "” has a control or formatting character in it, so the rule cannot write there"},
  };
  for (const Case& c : cases) {
    auto [ok, answer] = call(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    EXPECT_EQ(answer, Json(c.error)) << c.command;
  }
  auto dropped = call("import_paths", {{"paths", Json::array({with_nul})}});
  ASSERT_TRUE(dropped.first);
  EXPECT_EQ(dropped.second["problem"], Json("“" + shown + "” has a control or formatting character in it, so it was not imported"));

  // Real folders and a file whose names hold a C1 control (U+009B, which a
  // terminal reads as an escape), a right-to-left override, an isolate, a
  // mark, a line separator or a zero-width space: each is refused, shown
  // with U+FFFD in its place.
  struct Named {
    std::string command;
    std::string before, refused, after;  // the name of a folder made under tmp (a file for import_paths)
    std::string consequence;
  } named[] = {
      {"import_folder", "csi", "\u009B", "[2J", "it cannot be watched"},
      {"import_folder", "line", "\u2028", "break", "it cannot be watched"},
      {"import_folder_forget", "csi", "\u009B", "[2J", "no folder was paused"},
      {"export_documents", "out", "\u202E", "RLO", "nothing was written there"},
      {"export_rule_save", "isolate", "\u2066", "d", "the rule cannot write there"},
      {"import_paths", "mark", "\u200F", "ed.txt", "it was not imported"},
      {"import_folder", "zero", "\u200B", "width", "it cannot be watched"},
  };
  for (const Named& n : named) {
    const fs::path made = tmp_.path() / (n.before + n.refused + n.after);
    if (n.command == "import_paths")
      std::ofstream(made) << "a note\n";
    else
      fs::create_directories(made);
    const std::string text = made.string();
    const std::string error = "“" + (tmp_.path() / n.before).string() + "\xEF\xBF\xBD" + n.after +
                              "” has a control or formatting character in it, so " + n.consequence;
    if (n.command == "import_paths") {
      auto [ok, report] = call("import_paths", {{"paths", Json::array({text})}});
      ASSERT_TRUE(ok) << report.dump();
      EXPECT_EQ(report["skipped"], 1) << text;
      EXPECT_EQ(report["problem"], Json(error)) << text;
      continue;
    }
    Json args = {{"path", text}};
    if (n.command == "export_documents")
      args = {{"docIds", Json::array({"any"})}, {"format", "markdown"}, {"destDir", text}};
    if (n.command == "export_rule_save") {
      rule.dest_dir = text;
      args = {{"rule", export_::export_rule_to_json(rule)}};
    }
    auto [ok, answer] = call(n.command, args);
    EXPECT_FALSE(ok) << n.command << " " << text;
    EXPECT_EQ(answer, Json(error)) << n.command << " " << text;
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "out\u202ERLO"));

  // Nothing was watched, paused, imported or saved on the way.
  EXPECT_EQ(count("SELECT count(*) FROM sources WHERE kind = 'local-folder' AND id <> 'local-folder'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sources WHERE kind = 'local-folder' AND enabled = 1 AND id <> 'local-folder'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'sync'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM export_rules"), 0);
}

}  // namespace
}  // namespace bm::app
