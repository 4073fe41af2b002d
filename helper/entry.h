// The helper program's entry: the subcommand table and the dispatch on the
// first argument, with the usage and unknown-command errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helper/language_model.h"

namespace bm::helper {

// What the platform gives the subcommands; tests put a scripted model here.
struct Platform {
  LanguageModelFactory language_model = make_system_language_model;
};

struct Invocation {
  std::vector<std::string> argv;  // the whole command line, program path first
  std::vector<std::string> args;  // the arguments after the subcommand word
  const Platform* platform = nullptr;
};

using Body = int (*)(const Invocation&);

struct Subcommand {
  std::string_view name;
  Body body;
  // Only the recorder may write to stderr (its lid diagnostics); for every
  // other subcommand stderr is sent to /dev/null so no library can write there.
  bool keeps_stderr = false;
  // The recorder takes SIGTERM, SIGINT and SIGHUP as its stop; for every other
  // subcommand they remove its part files and end it.
  bool own_signals = false;
};

// Runs the subcommand named by argv[1] and returns the exit status.
int run_helper(int argc, char** argv, const Platform& platform);

}  // namespace bm::helper
