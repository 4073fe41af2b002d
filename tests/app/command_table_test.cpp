#include "app/command_table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace bm::app {
namespace {

TEST(CommandTable, TotalsAndModes) {
  const auto& specs = command_specs();
  EXPECT_EQ(specs.size(), 153u);
  std::set<std::string> names;
  int tasks = 0, by_dispatcher = 0, dispatcher_tasks = 0;
  for (const auto& s : specs) {
    names.insert(s.name);
    tasks += s.mode == Mode::Task;
    by_dispatcher += s.by_dispatcher;
    dispatcher_tasks += s.by_dispatcher && s.mode == Mode::Task;
  }
  EXPECT_EQ(names.size(), 153u) << "names are unique";
  // import_paths among them: its copies grow with the files dropped.
  EXPECT_EQ(tasks, 36);
  EXPECT_EQ(find_command_spec("import_paths")->mode, Mode::Task);
  EXPECT_EQ(by_dispatcher, 13);
  EXPECT_EQ(dispatcher_tasks, 3);
}

TEST(CommandTable, ExactLookupAndArgumentOrder) {
  EXPECT_NE(find_command_spec("search"), nullptr);
  for (const char* bad : {"Search", "search ", " search", "searc", ""})
    EXPECT_EQ(find_command_spec(bad), nullptr) << bad;

  const CommandSpec* consent = find_command_spec("source_set_consent");
  ASSERT_NE(consent, nullptr);
  std::vector<std::string> keys;
  for (const auto& a : consent->args) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceId", "cloudTranscribe", "cloudAnswer",
                                            "cloudNarrate", "ownServerAnswer",
                                            "ownServerTranscribe", "ownServerEmbed",
                                            "cloudEmbed"}));
  const CommandSpec* list = find_command_spec("library_list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->args.size(), 5u);
  EXPECT_EQ(list->args[0].kind, ArgKind::OptFilter);
  EXPECT_EQ(list->args[1].kind, ArgKind::OptSort);
  EXPECT_EQ(list->args[4].kind, ArgKind::OptCount);
  const CommandSpec* ink = find_command_spec("ink_convert");
  ASSERT_NE(ink, nullptr);
  EXPECT_EQ(ink->args[1].kind, ArgKind::OptNamed);
  EXPECT_STREQ(ink->args[1].type, "InkTier");
  const CommandSpec* ask = find_command_spec("ask_start");
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->mode, Mode::Task);
  // It reads through the archive's one reader, which a page under a slow
  // filter may hold: on a task, the commands behind it are answered meanwhile.
  EXPECT_EQ(find_command_spec("search_capabilities")->mode, Mode::Task);
  EXPECT_EQ(find_command_spec("search")->mode, Mode::Task);
  EXPECT_EQ(find_command_spec("storage_stats")->mode, Mode::Task);
  // These read every note or walk every media file: hundreds of ms at
  // 100,000 notes.
  EXPECT_EQ(find_command_spec("storage_sweep")->mode, Mode::Task);
  EXPECT_EQ(find_command_spec("export_scope_count")->mode, Mode::Task);
  EXPECT_EQ(find_command_spec("document_ids")->mode, Mode::Task);
  EXPECT_EQ(find_command_spec("ledger_recipients")->mode, Mode::Task);
  // A page under a filter few notes pass reads the order's index until it
  // has found them.
  EXPECT_EQ(find_command_spec("library_list")->mode, Mode::Task);
  EXPECT_EQ(ask->args.back().kind, ArgKind::Channel);
  EXPECT_EQ(find_command_spec("job_get")->subsystem, 3);
  EXPECT_TRUE(find_command_spec("job_get")->by_dispatcher);
}

}  // namespace
}  // namespace bm::app

#include <iostream>
#include <sstream>

#include "app/compose.h"
#include "app/dispatcher.h"
#include "shell/headless_shell.h"

namespace bm::app {
namespace {

TEST(CommandTable, EveryBindingNamesATableCommand) {
  std::istringstream in;
  std::ostringstream out;
  auto shell = std::make_shared<shell::HeadlessShell>(in, out);
  Dispatcher d(1);
  bind_program_commands(d, shell);  // aborts on a name outside the table
  int bound = 0;
  for (const auto& s : command_specs()) bound += d.is_bound(s.name);
  EXPECT_GT(bound, 0);
  std::cout << "commands bound: " << bound << " of " << command_specs().size() << "\n";
  RecordProperty("bound", bound);
}

}  // namespace
}  // namespace bm::app
