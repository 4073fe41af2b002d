// The entry and the capabilities reply, driven through the real helper program.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {
namespace {

// Whether the process is gone or has ended and waits to be reaped.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  std::size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// A parent killed by a signal takes its helper with it, even one blocked on
// input that never ends (here text-pdf reading a pipe the test keeps open).
TEST(HelperEntry, HelperEndsWhenItsParentIsKilled) {
  TempDir dir;
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exec 3<&0; \"$0\" text-pdf \"$1\" <&3 & echo $!; wait", helper_path(), dir.file("out.pdf")};
  auto parent = ChildProcess::spawn(spec);
  ASSERT_TRUE(parent) << parent.error().message();
  auto line = parent->read_line(std::chrono::seconds(30));
  ASSERT_TRUE(line && *line) << "the parent did not start the helper";
  const pid_t helper = std::stoi(**line);
  // The helper watches its parent from a second thread (text-pdf itself
  // starts none while it waits for its request): kill the parent once that
  // runs, so the kill cannot come before the helper is under way.
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_of(helper) < 2 && std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  ASSERT_EQ(::kill(parent->pid(), SIGKILL), 0);  // the parent alone, not its group
  auto gone = parent->wait(std::chrono::seconds(30));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->signal, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended(helper) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended(helper)) << "the helper outlived its parent";
  if (!ended(helper)) ::kill(helper, SIGKILL);
}

TEST(HelperEntry, UsageAndUnknownCommandErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{},
       "usage: brindlemoor-helper "
       "<capabilities|vision-ocr|pdf-page|pdf-text|answer|record|speak|rtf-text|mcp-bridge|text-pdf>"},
      {{"Capabilities"}, "unknown command: Capabilities"},
      {{""}, "unknown command: "},
      {{"--help", "capabilities"}, "unknown command: --help"},
      {{"rtf-text"}, "usage: rtf-text <path>"},
      {{"mcp-bridge"}, "usage: mcp-bridge http://127.0.0.1:<port>/mcp"},
      {{"text-pdf"}, "usage: text-pdf <out.pdf>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expect_fatal(run_helper(c.args), c.message);
  }
}

TEST(HelperEntry, MessageWithLineFeedStaysOnePhysicalLine) {
  HelperRun run = run_helper({"two\nlines"});
  expect_fatal(run, "unknown command: two\nlines");
  ASSERT_EQ(run.raw_lines.size(), 1u);
  EXPECT_NE(run.raw_lines[0].find("two\\nlines"), std::string::npos);
}

TEST(HelperCapabilities, EveryKeyWithAndWithoutExtraArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"capabilities"},
                                        std::vector<std::string>{"capabilities", "--json", "x"}}) {
    HelperRun run = run_helper(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
    ASSERT_EQ(run.lines.size(), 1u);
    const Json& line = run.lines[0];
    EXPECT_EQ(line, Json::parse(R"({"type":"capabilities","vision":true,"metal":false,"gpuName":"",
        "gpuRecommendedMaxWorkingSetBytes":0,"gpuUnifiedMemory":false,"localModel":false,
        "localModelReason":"deviceNotEligible"})"));
  }
}

TEST(HelperCapabilities, AvailableModelHasEmptyReasonNotMissing) {
  TempDir dir;
  HelperCall call;
  call.program = "brindlemoor-helper-scripted";
  call.args = {"capabilities"};
  call.env = {{"BRINDLEMOOR_TEST_MODEL_SCRIPT", dir.write("script.json", R"({"available":true})")}};
  HelperRun run = run_helper(call);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["localModel"], true);
  ASSERT_TRUE(run.lines[0].contains("localModelReason"));
  EXPECT_EQ(run.lines[0]["localModelReason"], "");
}

}  // namespace
}  // namespace bm::helper::testing
