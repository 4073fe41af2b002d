// The fixed set of front-end commands: names, argument keys and kinds in the
// order they are read, inline or task, and the owning subsystem. Handlers are
// bound to these names by the composition root.
#pragma once

#include <string_view>
#include <vector>

namespace bm::app {

enum class Mode { Inline, Task };

enum class ArgKind {
  Text,
  OptText,
  Flag,
  OptFlag,
  Int,
  OptInt,
  OptCount,
  TextList,
  IntList,
  Channel,
  OptFilter,
  OptSort,
  Named,     // a record or enum in its own JSON form
  OptNamed,  // the same, absent or null meaning none
};

struct ArgSpec {
  const char* key;
  ArgKind kind;
  const char* type;  // the record or enum of Named/OptNamed; empty otherwise
};

struct CommandSpec {
  const char* name;
  Mode mode;
  int subsystem;       // the subsystem whose handler answers it
  bool by_dispatcher;  // answered by the shell's own dispatcher code
  std::vector<ArgSpec> args;
  const char* result;  // what the command answers, in words
};

const std::vector<CommandSpec>& command_specs();
// Exact, byte-for-byte lookup; nullptr when no command has the name.
const CommandSpec* find_command_spec(std::string_view name);

}  // namespace bm::app
