// The entry and the capabilities reply, driven through the real helper program.
#include <gtest/gtest.h>

#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {
namespace {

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
