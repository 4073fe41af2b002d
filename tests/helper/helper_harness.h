// Runs the real helper program as a child process with an argv, stdin and
// environment, and hands back its exit status, stdout lines and stderr.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json.h"

namespace bm::helper::testing {

inline std::string helper_path(std::string_view name = "brindlemoor-helper") {
  return std::string(BM_BIN_DIR) + "/" + std::string(name);
}

struct HelperRun {
  std::optional<int> exit_code;
  std::vector<std::string> raw_lines;  // stdout split at "\n"
  std::vector<Json> lines;             // each raw line parsed (null when it is not JSON)
  std::string stderr_text;

  const Json& only_line() const {
    static const Json none;
    return lines.size() == 1 ? lines[0] : none;
  }
};

struct HelperCall {
  std::vector<std::string> args;
  std::string stdin_data;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> cwd;
  std::string program = "brindlemoor-helper";
  std::chrono::milliseconds timeout{120'000};
  // A program (and its arguments) that runs the helper: the helper's path and
  // arguments are appended to it.
  std::vector<std::string> wrapper;
};

// The child `call` runs (its stdin data and time-out aside).
inline ChildSpec helper_spec(const HelperCall& call) {
  ChildSpec spec;
  spec.program = helper_path(call.program);
  spec.args = call.args;
  if (!call.wrapper.empty()) {
    spec.args.insert(spec.args.begin(), spec.program);
    spec.args.insert(spec.args.begin(), call.wrapper.begin() + 1, call.wrapper.end());
    spec.program = call.wrapper[0];
  }
  spec.env = call.env;
  spec.cwd = call.cwd;
  return spec;
}

inline HelperRun run_helper(const HelperCall& call) {
  const ChildSpec spec = helper_spec(call);
  ChildLimits limits;
  limits.timeout = call.timeout;
  auto out = run_child(spec, call.stdin_data, limits);
  HelperRun run;
  if (!out) {
    ADD_FAILURE() << "helper run failed: " << out.error().message();
    return run;
  }
  run.exit_code = out->exit.code;
  run.stderr_text = out->stderr_text;
  std::string_view text = out->stdout_text;
  while (!text.empty()) {
    auto nl = text.find('\n');
    EXPECT_NE(nl, std::string_view::npos) << "the last stdout line has no line feed";
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto parsed = parse_json_strict(line);
    run.lines.push_back(parsed ? *parsed : Json());
    run.raw_lines.push_back(std::move(line));
  }
  return run;
}

inline HelperRun run_helper(std::vector<std::string> args, std::string stdin_data = {}) {
  HelperCall call;
  call.args = std::move(args);
  call.stdin_data = std::move(stdin_data);
  return run_helper(call);
}

// Expects the run to be exactly one error line with `message` and exit status 1.
inline void expect_fatal(const HelperRun& run, std::string_view message) {
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u) << ::testing::PrintToString(run.raw_lines);
  EXPECT_EQ(run.lines[0].value("type", ""), "error");
  EXPECT_EQ(run.lines[0].value("message", ""), message);
  EXPECT_EQ(run.stderr_text, "");
}

// A private folder for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-helper-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  std::string write(std::string_view name, std::string_view bytes) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in helper program that says it started (the file `started`), then
// hangs for longer than any test waits, until it is killed.
inline std::filesystem::path hanging_helper(const std::filesystem::path& dir, const std::filesystem::path& started) {
  std::filesystem::path p = dir / "hanging-helper";
  {
    std::ofstream out(p);
    out << "#!/bin/sh\ntouch '" << started.string() << "'\nexec sleep 600\n";
  }
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

}  // namespace bm::helper::testing
