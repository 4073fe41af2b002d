// The headless shell's windows and the request reading both shells share.
#include "shell/headless_shell.h"

#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "shell/request_envelope.h"

namespace bm::shell {
namespace {

TEST(HeadlessShellTest, ShowAndHideChangeOnlyTheirWindow) {
  std::istringstream in;
  std::ostringstream out;
  HeadlessShell shell(in, out);
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.window_visible("main")) << "main starts hidden";
  ASSERT_TRUE(shell.show_window("main"));
  EXPECT_TRUE(shell.window_visible("main"));
  ASSERT_TRUE(shell.hide_window("main"));
  EXPECT_FALSE(shell.window_visible("main"));
  auto missing = shell.show_window("queue");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no window queue");
  ASSERT_TRUE(shell.open_window(WindowRequest{"queue", "index.html?queue=1", "Queue"}));
  EXPECT_TRUE(shell.window_visible("queue"));
  ASSERT_TRUE(shell.close_window("queue"));
  EXPECT_FALSE(shell.has_window("queue"));
  EXPECT_TRUE(shell.close_window("queue")) << "closing what is gone is no error";
  // No web page can be shown here: a sign-in window is refused.
  auto remote = shell.open_window(WindowRequest{"plaud-login", "https://web.example/login", "Sign in"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "the headless program shows no web pages");
  EXPECT_FALSE(shell.has_window("plaud-login"));
}

// The lines a caller reads back, byte for byte: a line that is not JSON says
// where it stops being JSON, and an integer id too wide for 64 bits (which any
// reading turns into the nearest float) comes back with the digits it had.
TEST(HeadlessShellTest, AnswersSayWhereALineIsNotJsonAndKeepTheIdAsSent) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no", R"({"id":null,"error":"The request is not JSON (column 2)."})"},
      {R"({"id":1,"cmd":"echo",})", R"({"id":null,"error":"The request is not JSON (column 22)."})"},
      {R"({"id":1,"cmd":"echo")", R"({"id":null,"error":"The request is not JSON: it ends too soon."})"},
      {R"({"id":2,"cmd":"echo","args":{"s":"\ud800"}})",
       R"({"id":2,"error":"The request is not JSON (column 41)."})"},
      {R"({"id":18446744073709551616,"cmd":"echo"})", R"({"id":18446744073709551616,"ok":"echo"})"},
      {R"({"id":-9223372036854775809,"cmd":"echo"})", R"({"id":-9223372036854775809,"ok":"echo"})"},
      {R"({"cmd":"nope","id":123456789012345678901234567890})",
       R"({"id":123456789012345678901234567890,"error":"Command nope not found"})"},
      {R"({"id":99999999999999999999,"cmd":7})",
       R"({"id":99999999999999999999,"error":"bad request: `cmd` is integer `7`, expected text"})"},
      {R"({"id":18446744073709551616,"cmd":"echo","args":{"s":"\ud800"}})",
       R"({"id":18446744073709551616,"error":"The request is not JSON (column 60)."})"},
      // Ids that 64 bits hold, and floats, are written as they always were.
      {R"({"id":18446744073709551615,"cmd":"echo"})", R"({"id":18446744073709551615,"ok":"echo"})"},
      {R"({"id":-9223372036854775808,"cmd":"echo"})", R"({"id":-9223372036854775808,"ok":"echo"})"},
      {R"({"id":1.5e3,"cmd":"echo"})", R"({"id":1500.0,"ok":"echo"})"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  std::istringstream in(input);
  std::ostringstream out;
  HeadlessShell shell(in, out);
  ASSERT_EQ(shell.run(nullptr,
                      [](IncomingCall call) {
                        if (call.command != "echo") return false;
                        call.responder(true, Json("echo"));
                        return true;
                      }),
            0);
  std::istringstream lines(out.str());
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.line;
    EXPECT_EQ(line, c.answer) << c.line;
  }
}

TEST(RequestEnvelopeTest, CapAndFaultPlaces) {
  std::string at_cap = R"({"id":1,"pad":")";
  at_cap += std::string(kMaxRequestBytes - at_cap.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_cap.size(), kMaxRequestBytes);
  EXPECT_TRUE(read_request_envelope(at_cap).has_value());
  auto over = read_request_envelope(at_cap + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "request too large: more than 16777216 bytes");

  auto r = read_request_envelope(
      R"({"cmd":"a","args":{"f":{"k":1,"k":2,"j":1,"j":2},"g":[{"x":1,"x":1}]},"cmd":"b"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->value["cmd"], "b");
  EXPECT_EQ(r->envelope_fault, "duplicate field `cmd`");
  EXPECT_EQ(r->argument_faults, (ArgumentFaults{{"f", "duplicate field `k`"}, {"g", "duplicate field `x`"}}));
}

// A refused text that is an object at its top level keeps its id, whatever
// failed inside another member; anything else answers with null.
TEST(RequestEnvelopeTest, UnreadableRequestKeepsItsId) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string text;
    Json id;
  };
  const std::vector<Case> cases = {
      {R"({"id":8,"cmd":"c","args":{"x":1e400}})", 8},
      {R"({"cmd":"c","args":{"s":"\ud800"},"id":"after"})", "after"},
      {R"({"id":[1,{"a":2}],"args":{"d":)" + deep + "}}", Json::array({1, {{"a", 2}}})},
      // Quotes, brackets and escapes inside texts do not end a member.
      {R"({"args":{"t":"}\"]{[","u":"\\"},"id":4,"bad":tru})", 4},
      {R"( { "id" : 5 , "args" : { "n" : -01 } } )", 5},
      // Not one object, or no readable id.
      {R"([{"id":9}])", nullptr},
      {R"({"id":10,"args":{"x":1e400}} {})", nullptr},
      {R"({"id":11,"args":{"x":[1}})", nullptr},
      {R"({"id":12,"args":{"x":"open})", nullptr},
      {R"({"id":1e400,"args":{}})", nullptr},
      {R"({"args":{"x":1e400}})", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unreadable_request_id(c.text), c.id);
  }
  EXPECT_FALSE(read_request_envelope(cases[1].text)) << "the id case must be one the reader refuses";
}

// A number past the float range is a fault of the member holding it, so the
// request keeps its id; a repeated key and an overflow in one argument report
// the first met.
TEST(RequestEnvelopeTest, OverflowingNumbersAreFaultsOfTheirPlace) {
  struct Case {
    const char* text;
    std::optional<std::string> envelope;
    ArgumentFaults args;
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"cmd":"search","args":{"query":"x","limit":1e999}})", std::nullopt,
       {{"limit", "number overflow parsing '1e999'"}}},
      {R"({"id":3,"cmd":"c","args":{"f":{"dates":[1,-2E+400]},"g":[1e999, 7e999],"h":1}})", std::nullopt,
       {{"f", "number overflow parsing '-2E+400'"}, {"g", "number overflow parsing '1e999'"}}},
      {R"({"id":3,"cmd":"c","window":1e999,"args":{}})", "number overflow parsing '1e999'", {}},
      {R"({"id":3,"cmd":"c","args":{"k":1,"k":1e999}})", std::nullopt, {{"k", "duplicate field `k`"}}},
  };
  for (const auto& c : cases) {
    auto r = read_request_envelope(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->value["id"], 3) << c.text;
    EXPECT_EQ(r->envelope_fault, c.envelope) << c.text;
    EXPECT_EQ(r->argument_faults, c.args) << c.text;
  }
  // Not JSON at all stays a refusal of the whole text.
  EXPECT_FALSE(read_request_envelope(R"({"id":3,"args":{"limit":1e999})"));
}

}  // namespace
}  // namespace bm::shell
