// The answer protocol, played through the test build of the helper whose
// language model follows a script.
#include <gtest/gtest.h>

#include "helper/answer.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {
namespace {

// Each test hands a JSON request to a helper process on stdin and checks the JSON lines it prints,
// its exit status and what the model recorded. answer_with writes the model's script to a
// temporary directory, passes the script and log paths through environment variables, and reads
// the log back once the helper has finished. texts_of flattens the printed lines so that a whole
// exchange compares as one list. Two tests skip answer_with: one runs the helper without a script,
// the other calls the request parser directly.
struct AnswerRun {
  HelperRun run;
  Json seen;  // what the model was given
};

AnswerRun answer_with(const Json& script, const std::string& request) {
  TempDir dir;
  HelperCall call;
  call.program = "brindlemoor-helper-scripted";
  call.args = {"answer", "ignored", "--extra"};
  call.stdin_data = request;
  call.env = {{"BRINDLEMOOR_TEST_MODEL_SCRIPT", dir.write("script.json", json_text(script))},
              {"BRINDLEMOOR_TEST_MODEL_LOG", dir.file("seen.json")}};
  AnswerRun out{run_helper(call), Json()};
  std::string seen = read_file(dir.file("seen.json"));
  // An empty read leaves seen a null Json, which the refusal tests use to show that the model was
  // given nothing.
  if (!seen.empty()) out.seen = Json::parse(seen);
  return out;
}

std::vector<std::string> texts_of(const HelperRun& run) {
  std::vector<std::string> out;
  // A line without text falls back to its message, and one with neither ends at the colon, as in
  // "done:".
  for (const Json& line : run.lines) out.push_back(line.value("type", "") + ":" + line.value("text", line.value("message", "")));
  return out;
}

TEST(HelperAnswer, DeltasFollowGrowingSnapshotsByCharacter) {
  // A family emoji is five code points and one character; it must never be cut.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // The empty snapshot and the repeated "He" print nothing, "Hello" adds "llo", and the shorter
  // "Hel" takes nothing back; the next snapshot adds only what follows the "Hello" already sent.
  Json script = {{"snapshots", {"", "He", "He", "Hello", "Hel", "Hello " + family, "Hello " + family + " caf\u00E9"}}};
  AnswerRun a = answer_with(script, R"({"system":"be brief","user":"hi","maxTokens":null})");
  EXPECT_EQ(a.run.exit_code, 0);
  EXPECT_EQ(texts_of(a.run), (std::vector<std::string>{"delta:He", "delta:llo", "delta: " + family,
                                                         "delta: caf\u00E9", "done:"}));
  EXPECT_EQ(a.seen["instructions"], "be brief");
  EXPECT_EQ(a.seen["prompt"], "hi");
  // The request's maxTokens was null, so this is the default.
  EXPECT_EQ(a.seen["maxTokens"], 900);
  EXPECT_DOUBLE_EQ(a.seen["temperature"].get<double>(), 0.2);
}

TEST(HelperAnswer, ModelErrorAfterThreeDeltasEndsWithErrorAndStatusZero) {
  Json script = {{"snapshots", {"a", "ab", "abc"}}, {"error", "the model stopped"}};
  AnswerRun a = answer_with(script, R"({"system":"s","user":"u","maxTokens":50})");
  EXPECT_EQ(a.run.exit_code, 0);
  EXPECT_EQ(texts_of(a.run),
            (std::vector<std::string>{"delta:a", "delta:b", "delta:c", "error:the model stopped"}));
  EXPECT_EQ(a.seen["maxTokens"], 50);
}

TEST(HelperAnswer, UnavailableModelIsFatal) {
  AnswerRun a = answer_with({{"available", false}, {"reason", "modelNotReady"}}, R"({"system":"s","user":"u"})");
  expect_fatal(a.run, "the on-device model is unavailable: modelNotReady");
  EXPECT_TRUE(a.seen.is_null());
}

TEST(HelperAnswer, TheShippedHelperHasNoModel) {
  expect_fatal(run_helper({"answer"}, R"({"system":"s","user":"u"})"),
               "the on-device model is unavailable: deviceNotEligible");
}

TEST(HelperAnswer, BadRequestsAreRefusedBeforeTheModelRuns) {
  // In order: no input, no JSON, not an object, system missing, system not a string, maxTokens as
  // a string, maxTokens with a fraction, and text after a complete object.
  for (std::string request : {"", "not json", "[]", R"({"user":"u"})", R"({"system":1,"user":"u"})",
                              R"({"system":"s","user":"u","maxTokens":"9"})",
                              R"({"system":"s","user":"u","maxTokens":1.5})", R"({"system":"s","user":"u"} x)"}) {
    SCOPED_TRACE(request);
    // This script could answer, so a null seen means the request was stopped first.
    AnswerRun a = answer_with({{"snapshots", {"never"}}}, request);
    expect_fatal(a.run, "could not parse the request on stdin");
    EXPECT_TRUE(a.seen.is_null());
  }
}

TEST(HelperAnswer, RequestReaderIgnoresUnknownKeysAndTakesWholeFloats) {
  auto req = parse_answer_request(R"({"system":"s","user":"u","maxTokens":64.0,"other":[1]})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->max_tokens, 64);
}

}  // namespace
}  // namespace bm::helper::testing
