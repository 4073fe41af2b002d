// Runs one front-end command through a dispatcher bound like the program's,
// over a real archive, and hands back its one answer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/compose.h"
#include "shell/shell.h"

namespace bm::app::testing {

// {true, result} or {false, error text}.
inline std::pair<bool, Json> call_program_command(const store::ArchiveDbPtr& db, const std::filesystem::path& media,
                                                  const std::shared_ptr<shell::Shell>& shell,
                                                  const std::string& name, const Json& args) {
  Dispatcher d(1);
  bind_program_commands(d, shell);
  auto states = std::make_shared<StateRegistry>();
  states->manage(new_app_state(db, media));
  std::pair<bool, Json> answer{false, nullptr};
  EXPECT_TRUE(d.dispatch_command(CommandCall(
      name, args, "main", [&](bool ok, const Json& p) { answer = {ok, p}; }, nullptr, states)));
  d.wait_for_tasks();
  return answer;
}

}  // namespace bm::app::testing
