/*
 * Starts real shell scripts and small system programs as children and checks what the caller gets
 * back: output, exit status, signal or error. Most tests use run_child, which takes a ChildSpec,
 * the input and optional limits and returns the collected output; the others hold a ChildProcess
 * from spawn and write, read lines and wait step by step. A child that ends badly is still a
 * result, while one that cannot start, runs out of time or is cancelled is an error. Tests that
 * kill a child also look for its grandchild through /proc, so they need Linux.
 */
#include "core/child_process.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace bm {
namespace {

using namespace std::chrono_literals;

// The script travels as a single argument after -c, so the quoting inside it is interpreted by
// /bin/sh alone.
ChildSpec sh(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

TEST(ChildProcess, CollectsOutputStreamsAndExitStatus) {
  // A nonzero exit is not an error of the run: the result holds a value, and the caller has to
  // look at the exit status itself.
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
  // cat writes back while its input is still arriving. If the whole input were written before any
  // output was read, both pipes would fill and each side would wait for the other.
  auto out = run_child(spec, input);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->exit.success());
  EXPECT_EQ(out->stdout_text, input);
}

TEST(ChildProcess, EnvironmentChangesAndWorkingDirectory) {
  ::setenv("LC_BM_CHILD_TEST_UNSET_ME", "present", 1);
  // In the shell, ${NAME-unset} prints "unset" only for a variable that is absent; an empty one
  // would print nothing. That tells a variable removed by nullopt from one merely emptied.
  ChildSpec spec = sh("echo \"$BM_CHILD_TEST_SET|${LC_BM_CHILD_TEST_UNSET_ME-unset}\"; pwd");
  spec.env = {{"BM_CHILD_TEST_SET", "bar baz"}, {"LC_BM_CHILD_TEST_UNSET_ME", std::nullopt}};
  spec.cwd = "/";
  auto out = run_child(spec, "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, "bar baz|unset\n/\n");
}

// Names and values of the child's environment, one "name=value" per line.
std::set<std::string> child_env(const ChildSpec& spec) {
  auto out = run_child(spec, "");
  // ASSERT macros need a function returning void, so a failed run is recorded here and an empty
  // set is returned below.
  EXPECT_TRUE(out && out->exit.success());
  std::set<std::string> names;
  if (!out) return names;
  std::istringstream lines(out->stdout_text);
  // Only the name before the first "=" is kept. A line without one is kept whole, so a value
  // containing a line break would add its later lines as names.
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  return names;
}

TEST(ChildProcess, ChildrenGetOnlyTheListedVariables) {
  ::setenv("BRINDLEMOOR_TEST_SECRET", "s3cret", 1);
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  ::setenv("LC_TIME", "C", 1);
  ::setenv("HOME", "/home/bm-test", 1);
  ::setenv("DISPLAY", ":77", 1);
  ::setenv("PULSE_SERVER", "unix:/nowhere", 1);
  // env is run directly because a shell in between could add variables of its own, such as PWD,
  // and upset the check.
  ChildSpec spec{"/usr/bin/env", {}};
  spec.env = {{"BM_GIVEN", "1"}};
  auto base = child_env(spec);
  // A list entry ending in "*" is a prefix: "LC_*" would match LC_TIME by its first three
  // characters. Entries must not be empty, since back() is read. BM_GIVEN is accepted separately
  // because it comes from spec.env and not from a list.
  auto allowed = [](const std::vector<std::string>& list, const std::string& name) {
    for (const auto& n : list)
      if (n == name || (n.back() == '*' && name.starts_with(n.substr(0, n.size() - 1)))) return true;
    return name == "BM_GIVEN";
  };
  for (const auto& name : base) EXPECT_TRUE(allowed(child_base_variables(), name)) << name;
  EXPECT_TRUE(base.contains("HOME") && base.contains("LC_TIME") && base.contains("BM_GIVEN"));
  EXPECT_FALSE(base.contains("BRINDLEMOOR_TEST_SECRET") || base.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(base.contains("DISPLAY") || base.contains("PULSE_SERVER"));

  spec.pass = child_desktop_variables();
  auto desktop = child_env(spec);
  // Names are checked against the desktop list alone, yet HOME is expected too, so that list has
  // to include the base variables and not just the additions.
  for (const auto& name : desktop) EXPECT_TRUE(allowed(child_desktop_variables(), name)) << name;
  EXPECT_TRUE(desktop.contains("DISPLAY") && desktop.contains("PULSE_SERVER") && desktop.contains("HOME"));
  EXPECT_FALSE(desktop.contains("BRINDLEMOOR_TEST_SECRET") || desktop.contains("OPENAI_API_KEY"));
  // The environment belongs to the whole test process, so these values would otherwise still be
  // set for later tests.
  for (const char* n : {"BRINDLEMOOR_TEST_SECRET", "OPENAI_API_KEY", "LC_TIME", "DISPLAY", "PULSE_SERVER"})
    ::unsetenv(n);
}

// Polls for about two seconds (200 times 10 ms), since a killed process may take a moment to
// disappear. A grandchild is not this process's own child, so waitpid cannot be used on it.
bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for init to reap it.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may itself contain one, so the last is sought.
    // The state letter is two characters on: in "12 (sleep) Z" the parenthesis is at 9 and the Z
    // at 11.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, TimeLimitKillsTheChildWithWhatItStarted) {
  // The child starts a grandchild, names it, and hangs.
  auto child = ChildProcess::spawn(sh("sleep 300 & echo $!; sleep 300"));
  ASSERT_TRUE(child) << child.error().message();
  auto line = child->read_line(5s);
  ASSERT_TRUE(line && *line);
  pid_t grandchild = std::stoi(**line);
  // The grandchild is in the process group led by the child, so one signal to that group reaches
  // both.
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  auto exit = child->wait(300ms);
  ASSERT_FALSE(exit);
  EXPECT_NE(exit.error().message().find("did not end in time and was killed"), std::string::npos);
  EXPECT_TRUE(process_gone(grandchild));

  // The same through run_child, where the grandchild also holds the output
  // pipes open after the child itself has gone.
  std::string pid_file = ::testing::TempDir() + "/bm-grandchild-" + std::to_string(::getpid());
  ChildLimits limits;
  limits.timeout = 500ms;
  // The shell exits with 0 at once, but the run still counts as out of time because the sleep
  // keeps the output open.
  auto out = run_child(sh("sleep 300 & echo $! > '" + pid_file + "'; exit 0"), "", limits);
  ASSERT_FALSE(out);
  // A failed run returns no output text, so the grandchild's pid has to come from the file.
  std::ifstream in(pid_file);
  pid_t left = 0;
  ASSERT_TRUE(in >> left);
  EXPECT_TRUE(process_gone(left));
  std::remove(pid_file.c_str());
}

// A run given a cancel flag ends once another thread sets it, the child and
// what it started killed; one whose flag stays clear runs to its end.
TEST(ChildProcess, ACancelledRunKillsTheChildWithWhatItStarted) {
  std::string pid_file = ::testing::TempDir() + "/bm-cancelled-" + std::to_string(::getpid());
  // The canceller takes the file's existence as its signal, so one left over from an earlier run
  // would make it cancel too soon.
  std::remove(pid_file.c_str());
  std::atomic<bool> cancel{false};
  ChildLimits limits;
  limits.timeout = 600s;  // far beyond the test's own patience
  limits.cancel = &cancel;
  // Gives up waiting after about 60 seconds and cancels anyway, so a child that never writes the
  // file cannot hold the test for the full 600.
  std::thread canceller([&] {
    // Set once the child has named its grandchild: it is running by then.
    for (int i = 0; i < 6000 && !std::ifstream(pid_file).good(); ++i) std::this_thread::sleep_for(10ms);
    cancel.store(true);
  });
  // The redirection creates its file before echo fills it. Writing to .part and renaming makes the
  // pid file appear only once complete, and the final wait keeps the shell alive beside its sleep.
  auto out = run_child(sh("sleep 600 & echo $! > '" + pid_file + ".part'; mv '" + pid_file + ".part' '" + pid_file +
                          "'; wait"),
                       "", limits);
  // Joined before the first ASSERT, because an early return with the thread still joinable would
  // end the whole program.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled) << out.error().message();
  std::ifstream in(pid_file);
  pid_t left = 0;
  ASSERT_TRUE(in >> left);
  EXPECT_TRUE(process_gone(left));
  std::remove(pid_file.c_str());

  std::atomic<bool> clear{false};
  limits.cancel = &clear;
  auto done = run_child(sh("sleep 0.3; echo finished"), "", limits);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->stdout_text, "finished\n");
}

TEST(ChildProcess, OutputPastTheCapIsDroppedAndFlagged) {
  ChildLimits limits;
  limits.max_stdout_bytes = 1000;
  limits.max_stderr_bytes = 10;
  // The child succeeds although only 1000 of its 1,000,000 bytes are kept, so the rest does not
  // block or break it. Its stderr line is 17 bytes with the line feed, of which the first 10
  // remain.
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
  // Ten seconds leaves a slow machine ample room over the 300 ms limit, yet is well short of the
  // 30 seconds the child would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  ChildSpec spec;
  spec.program = "/nonexistent/bm-no-such-program";
  auto out = run_child(spec, "");
  // A program that cannot be started is an error of the run, not an exit code such as the 127 a
  // shell would give.
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("could not start"), std::string::npos);
}

TEST(ChildProcess, SignalEndIsReported) {
  auto out = run_child(sh("kill -TERM $$"), "");
  ASSERT_TRUE(out) << out.error().message();
  // A child ended by a signal has no exit code at all, so code must be tested before it is used.
  EXPECT_FALSE(out->exit.code);
  EXPECT_EQ(out->exit.signal, SIGTERM);
}

TEST(ChildProcess, ReadsLinesAsTheyComeAndTheLastOneWithoutLineFeed) {
  // The script prints nothing until read has its line, so the input must be written before the
  // first read_line.
  auto child = ChildProcess::spawn(sh("read x; echo \"got $x\"; echo two; printf tail"));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->write_stdin("hello\n", 5s));
  child->close_stdin();
  std::vector<std::string> lines;
  for (;;) {
    auto line = child->read_line(5s);
    ASSERT_TRUE(line) << line.error().message();
    // An empty optional marks the end of the output, whereas a timeout or failure is an error and
    // stops the test above.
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
    // The inner scope destroys the child while its pid is kept. Signal 0 then only asks whether
    // the pid exists, which an unreaped zombie would still answer.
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
  // The 100,000 letters contain no line feed, so the 1000-byte limit is passed before a line is
  // complete, and read_line fails instead of returning a part.
  EXPECT_FALSE(child->read_line(5s, 1000));
}

}  // namespace
}  // namespace bm
