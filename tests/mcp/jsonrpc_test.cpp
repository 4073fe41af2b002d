// JSON-RPC message handling byte for byte: malformed messages, notifications,
// client responses, ids of every type, initialize, tool call errors, and the
// tools/list answer against its golden file.
#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"
#include "tests/mcp/mcp_archive.h"

namespace bm::mcp::testing {
namespace {

// Fixture for the tests below. The `db_` they pass to the handler comes from the base class, and a
// `list_sources` call on it answers with an empty array until a test seeds it.
class McpJsonRpc : public store::testing::FreshArchive {
 protected:
  // Goes from request text to the exact text sent back, or none when the handler yields nothing.
  // The body is handed over twice: once to be answered, once to the step that writes the text. The
  // cases with ids too large for 64 bits pass through that second step and expect the digits back
  // unchanged.
  std::optional<std::string> reply(std::string_view body) {
    auto out = handle_mcp_message(*db_, body);
    if (!out) return std::nullopt;
    return jsonrpc_response_text_for_body(*out, body);
  }
};

// Compares whole response strings, so key order and spacing count as much as values: keys are
// expected in alphabetical order with no spaces between them.
TEST_F(McpJsonRpc, AnswersByteForByte) {
  struct Case {
    std::string body;
    std::optional<std::string> want;  // none: nothing is sent (202)
  };
  // Balanced brackets, hence valid JSON at 200 levels; only the depth limit can reject it. It also
  // opens with `[`, yet the loop at the end expects -32700 rather than the batch error, so reading
  // has to fail before the batch check is reached.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Several rows fix which check wins. A bad id beats a bad version: version 1.0 with id false
  // reports the id. An absent id and a null id differ: `ping` with `"id":null` is answered, while
  // a method without an id gets silence, even for `tools/call`. A `result` is taken as a client
  // response only when an id comes with it. An unknown tool is a protocol error (-32602), but a
  // known tool lacking its `docId` gives a normal result with `isError` true.
  const std::vector<Case> cases = {
      {"[]", R"({"error":{"code":-32600,"message":"batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {"42", R"({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_sources"}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"error":{"code":-32600,"message":"a request needs a string method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","result":{}})",
       R"({"error":{"code":-32600,"message":"a request needs a string method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      // An id no client could match to its request is refused; numbers of
      // any size come back as they were sent.
      {R"({"jsonrpc":"2.0","id":[1,{"z":1,"a":2}],"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"k":1},"method":"tools/call","params":{"name":"list_sources"}})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"result":{}})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":false,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-99999999999999999999,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":-99999999999999999999,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"resources/list"})", R"({"id":2.5,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})", R"({"id":2,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_sources","arguments":null}})",
       R"({"error":{"code":-32602,"message":"arguments must be an object"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list_sources"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"sources\": []\n}","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"read_note","arguments":{}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"docId is required","type":"text"}],"isError":true}})"},
  };
  // Both sides are optionals, so silence where text was expected fails too, and so does the
  // reverse. EXPECT lets the remaining rows run, and the body printed on failure tells which row
  // broke.
  for (const Case& c : cases) EXPECT_EQ(reply(c.body), c.want) << c.body;

  // Text that is not one JSON value, and nesting past the reader's depth.
  for (const std::string& bad : {std::string(), std::string("{\"jsonrpc\""), std::string("{} {}"), deep}) {
    auto out = handle_mcp_message(*db_, bad);
    // Broken input still gets an answer, unlike a notification. The ASSERT ends the test here
    // because the lines below dereference `out`.
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["error"]["code"], -32700) << bad;
    // Only the prefix is compared, leaving the detail after it free to vary with the input.
    EXPECT_TRUE((*out)["error"]["message"].get<std::string>().starts_with("not JSON: ")) << bad;
    // Null even for text that breaks off inside an object, since no id was read from it.
    EXPECT_EQ((*out)["id"], nullptr);
  }
}

// The first two rows are echoed back. A date outside the supported set, a number in place of a
// string, and null params all fall back to 2025-11-25 instead of raising an error.
TEST_F(McpJsonRpc, InitializeEchoesOnlyASupportedVersion) {
  for (auto [params, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
           {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
           {R"({"protocolVersion":"2026-01-01"})", "2025-11-25"},
           {R"({"protocolVersion":20250618})", "2025-11-25"},
           {"null", "2025-11-25"}}) {
    // `params` is spliced in as raw JSON, which is why the last row sends a literal null and not
    // the string "null".
    auto out = handle_mcp_message(
        *db_, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}");
    ASSERT_TRUE(out);
    // Refers into `*out`, so it is valid only while `out` lives, that is, until the end of this
    // iteration.
    const auto& result = (*out)["result"];
    EXPECT_EQ(result["protocolVersion"], want) << params;
    EXPECT_EQ(result["capabilities"], McpJson::parse(R"({"tools":{"listChanged":false}})"));
    // Compared as parsed values, so key order does not matter here. A change of the server's name,
    // title or version has to be made here as well.
    EXPECT_EQ(result["serverInfo"], McpJson::parse(R"({"name":"brindlemoor","title":"Brindlemoor","version":"1.2.0"})"));
    // Counts bytes, not characters. Rewording the instructions to another length means updating
    // this number.
    EXPECT_EQ(result["instructions"].get<std::string>().size(), 305u);
  }
}

// Takes the answer before and after the archive's contents change; the tool list must depend on
// neither the stored sources nor their flags.
TEST_F(McpJsonRpc, ToolsListMatchesItsGoldenFileAndNeverChanges) {
  // Asked before any seeding, so this is the answer for a fresh archive. The golden file holds the
  // whole response, envelope and id 1 included, so the id cannot be changed here alone.
  auto first = reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(first);
  // Newlines at the end of the file are stripped before comparing, because the reply carries none;
  // all other bytes must match.
  std::string golden = store::testing::read_file(std::filesystem::path(BM_SOURCE_DIR) / "tests/fixtures/mcp/tools_list.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(*first, golden);
  seed_sharing_archive(*db_);
  // Without a WHERE clause this reaches every row, turning 0 into 1 and 1 into 0, so sources are
  // tried with the opposite of their seeded setting.
  run(*db_, "UPDATE sources SET cloud_answer = 1 - cloud_answer");
  // Repeats the same id, as a different one would alter the text by itself.
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), first);
}

}  // namespace
}  // namespace bm::mcp::testing
