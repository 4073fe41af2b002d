// The one reader of the helper's JSON Lines replies: diagnostics and broken
// lines are passed over, the first answer wins, an error line explains a
// missing answer, and every line is parsed strictly.
#include "core/helper_reply.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

std::string nested(int depth) {
  return R"({"type":"page","v":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(HelperReply, FirstAnswerAndLastErrorBeforeIt) {
  struct Case {
    std::string name, output;
    std::optional<std::string> answer_v;  // the answer's "v", or no answer
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"plain answer", R"({"type":"page","v":"a"})", "a", std::nullopt},
      {"diagnostics first",
       "starting up\n[1,2]\n{\"type\":5}\n{\"no\":\"type\"}\n{\"type\":\"page\",\"v\":\"a\"}\n", "a",
       std::nullopt},
      {"first answer wins", "{\"type\":\"page\",\"v\":\"a\"}\n{\"type\":\"page\",\"v\":\"b\"}", "a", std::nullopt},
      {"error then answer", "{\"type\":\"error\",\"message\":\"x\"}\n{\"type\":\"page\",\"v\":\"a\"}", "a", "x"},
      {"last error counts",
       "{\"type\":\"error\",\"message\":\"x\"}\n{\"type\":\"error\",\"message\":\"y\"}\n{\"type\":\"error\"}",
       std::nullopt, "y"},
      {"other answers ignored", R"({"type":"pdf-text","v":"a"})", std::nullopt, std::nullopt},
      {"white space and CRLF", " \t{\"type\":\"page\",\"v\":\"a\"}\f\r\n", "a", std::nullopt},
      {"invalid UTF-8 replaced", "{\"type\":\"page\",\"v\":\"\xff\"}", "\xef\xbf\xbd", std::nullopt},
      {"repeated key keeps the last", R"({"type":"page","v":"a","v":"b"})", "b", std::nullopt},
      {"trailing junk refused", R"({"type":"page","v":"a"} x)", std::nullopt, std::nullopt},
      {"127 levels read", nested(126), "", std::nullopt},
      {"128 levels refused", nested(127), std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HelperReply reply = read_helper_reply(c.output, "page");
    ASSERT_EQ(reply.answer.has_value(), c.answer_v.has_value()) << c.name;
    if (c.answer_v && !c.answer_v->empty()) {
      EXPECT_EQ((*reply.answer)["v"], *c.answer_v) << c.name;
    }
    EXPECT_EQ(reply.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace bm
