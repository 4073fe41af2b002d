#include "core/child_process.h"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

namespace bm {
namespace {

using namespace std::chrono_literals;

ChildSpec sh(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

TEST(ChildProcess, CollectsOutputStreamsAndExitStatus) {
  auto out = run_child(sh("echo out; echo err >&2; exit 3"), "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit.code, 3);
  EXPECT_FALSE(out->exit.success());
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
}

TEST(ChildProcess, LargeStdinRoundTripsWithoutDeadlock) {
  // Far more than a pipe holds in either direction at once.
  std::string input(4 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  ChildSpec spec;
  spec.program = "/bin/cat";
  auto out = run_child(spec, input);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->exit.success());
  EXPECT_EQ(out->stdout_text, input);
}

TEST(ChildProcess, EnvironmentChangesAndWorkingDirectory) {
  ::setenv("BM_CHILD_TEST_UNSET_ME", "present", 1);
  ChildSpec spec = sh("echo \"$BM_CHILD_TEST_SET|${BM_CHILD_TEST_UNSET_ME-unset}\"; pwd");
  spec.env = {{"BM_CHILD_TEST_SET", "bar baz"}, {"BM_CHILD_TEST_UNSET_ME", std::nullopt}};
  spec.cwd = "/";
  auto out = run_child(spec, "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, "bar baz|unset\n/\n");
}

TEST(ChildProcess, OutputPastTheCapIsDroppedAndFlagged) {
  ChildLimits limits;
  limits.max_stdout_bytes = 1000;
  limits.max_stderr_bytes = 10;
  auto out = run_child(sh("head -c 1000000 /dev/zero; echo 0123456789abcdef >&2"), "", limits);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->exit.success());
  EXPECT_EQ(out->stdout_text.size(), 1000u);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_text, "0123456789");
  EXPECT_TRUE(out->stderr_truncated);
}

TEST(ChildProcess, TimeLimitKillsAStuckChild) {
  ChildLimits limits;
  limits.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto out = run_child(sh("sleep 30"), "", limits);
  EXPECT_FALSE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  ChildSpec spec;
  spec.program = "/nonexistent/bm-no-such-program";
  auto out = run_child(spec, "");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("could not start"), std::string::npos);
}

TEST(ChildProcess, SignalEndIsReported) {
  auto out = run_child(sh("kill -TERM $$"), "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->exit.code);
  EXPECT_EQ(out->exit.signal, SIGTERM);
}

TEST(ChildProcess, ReadsLinesAsTheyComeAndTheLastOneWithoutLineFeed) {
  auto child = ChildProcess::spawn(sh("read x; echo \"got $x\"; echo two; printf tail"));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->write_stdin("hello\n", 5s));
  child->close_stdin();
  std::vector<std::string> lines;
  for (;;) {
    auto line = child->read_line(5s);
    ASSERT_TRUE(line) << line.error().message();
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"got hello", "two", "tail"}));
  auto exit = child->wait(5s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

TEST(ChildProcess, ReadLineTimesOutAndDestructionKillsTheChild) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(child->read_line(100ms));
  }
  // Reaped by the destructor: the pid no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, OverlongLineIsRefused) {
  auto child = ChildProcess::spawn(sh("head -c 100000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->read_line(5s, 1000));
}

}  // namespace
}  // namespace bm
