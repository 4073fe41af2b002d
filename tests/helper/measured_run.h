// Runs the real helper once and reports its exit status, its standard output
// and its own peak resident memory (wait4 on exactly that child, so other
// children of the calling process do not count). For the tests and the
// benchmarks that bound what one call may allocate.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bm::helper::testing {

struct MeasuredRun {
  int exit_code = -1;  // -1: it did not start or did not exit normally
  std::string out;
  long max_rss_kb = 0;
};

// `program` is the helper's path; stdout goes through `out_path`, stdin is empty.
inline MeasuredRun run_measured(const std::string& program, const std::vector<std::string>& args,
                                const std::string& out_path, const std::string& stdin_path = "/dev/null") {
  MeasuredRun m;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return m;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  if (WIFEXITED(status)) m.exit_code = WEXITSTATUS(status);
  m.max_rss_kb = usage.ru_maxrss;
  std::ifstream in(out_path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  m.out = s.str();
  return m;
}

}  // namespace bm::helper::testing
