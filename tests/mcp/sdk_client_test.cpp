// The published MCP client (npm @modelcontextprotocol/sdk, installed by
// scripts/install-deps) initializes, lists and calls all five tools, over
// streamable HTTP with the bearer header and through the helper's bridge.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "mcp/jsonrpc.h"
#include "mcp/mcp_server.h"
#include "store/secret_store_memory.h"
#include "tests/mcp/mcp_archive.h"

namespace bm::mcp::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A variable that is set but empty counts as unset. The fallback is the cache below HOME, or below
// /root where HOME is missing.
fs::path sdk_dir() {
  if (const char* d = std::getenv("BRINDLEMOOR_DEPS_DIR"); d && *d) return fs::path(d) / "mcp-sdk";
  return fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".cache/brindlemoor/deps/mcp-sdk";
}

// The first "node" on PATH.
std::string node_program() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The bound is inclusive so that an empty last entry is tried too. For "a:" the second round
  // starts at 2, equal to the size, and gives the relative path "node", which means the current
  // directory.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/node";
}

class McpSdkClient : public store::testing::FreshArchive {};

TEST_F(McpSdkClient, InitializesListsAndCallsEveryToolOverBothTransports) {
  // A missing SDK fails the test instead of skipping it, and the message names the remedy.
  ASSERT_TRUE(fs::exists(sdk_dir() / "node_modules/@modelcontextprotocol/sdk/package.json"))
      << "run scripts/install-deps: the MCP SDK is missing from " << sdk_dir();
  use_fixed_zone();
  seed_sharing_archive(*db_);
  auto secrets = std::make_shared<store::MemorySecretStore>();
  McpServer server(secrets);
  // Read from the same store that the server was given, so that listener and client agree on one
  // token.
  auto token = read_mcp_token(*secrets);
  ASSERT_TRUE(token);
  auto port = bind_mcp_listener(server, db_, 0, *token);
  ASSERT_TRUE(port) << port.error().text;

  ChildSpec spec;
  spec.program = node_program();
  spec.args = {std::string(BM_SOURCE_DIR) + "/tests/mcp/sdk_client.mjs"};
  // The script learns everything from its environment: where the SDK lies, the address with the
  // port just bound, the token and the helper for the bridge.
  spec.env = {{"MCP_SDK", sdk_dir().string()},
              {"MCP_URL", fmt::format("http://127.0.0.1:{}/mcp", *port)},
              {"MCP_TOKEN", *token},
              {"MCP_HELPER", std::string(BM_BIN_DIR) + "/brindlemoor-helper"}};
  spec.stdin_mode = ChildStream::Null;
  auto node = ChildProcess::spawn(spec);
  ASSERT_TRUE(node) << node.error().message();
  std::vector<Json> lines;
  // read_line has three outcomes: an error, such as no line within 60 seconds, fails the test; an
  // empty value is the end of the output and leaves the loop; anything else must be one JSON
  // document.
  for (;;) {
    auto line = node->read_line(60s);
    ASSERT_TRUE(line) << line.error().message();
    if (!*line) break;
    lines.push_back(Json::parse(**line));
  }
  // Draining before the wait keeps a child that is still writing from blocking on a full pipe and
  // never exiting.
  ASSERT_TRUE(node->drain(30s));
  auto exit = node->wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << node->stderr_text();
  // One line per transport. This must be an ASSERT, since lines[0] is read further down.
  ASSERT_EQ(lines.size(), 2u) << node->stderr_text();

  for (const auto& l : lines) {
    SCOPED_TRACE(l["transport"].get<std::string>());
    EXPECT_EQ(l["server"]["name"], "brindlemoor");
    // Arrays compare in order, so the sequence of the tools is checked as well as their names.
    EXPECT_EQ(l["tools"], Json::parse(R"(["find_passages","search_notes","read_note","list_notes","list_sources"])"));
    const auto& r = l["results"];
    for (const char* tool : {"find_passages", "search_notes", "read_note", "list_notes", "list_sources"})
      EXPECT_EQ(r[tool]["isError"], false) << tool;
    EXPECT_FALSE(r["find_passages"]["value"]["passages"].empty());
    EXPECT_FALSE(r["search_notes"]["value"]["hits"].empty());
    EXPECT_EQ(r["read_note"]["value"]["lines"][0]["speaker"], "Ada");
    // Four seeded notes may be shown, and two are expected from this call. Six of the seven
    // sources are listed; the idle dock is the one left out.
    EXPECT_EQ(r["list_notes"]["value"]["notes"].size(), 2u);
    EXPECT_EQ(r["list_sources"]["value"]["sources"].size(), 6u);
  }
  // Checked first because get<std::string>() throws on any other type.
  ASSERT_TRUE(lines[0]["version"].is_string());
  EXPECT_TRUE(is_supported_protocol_version(lines[0]["version"].get<std::string>())) << lines[0]["version"];
}

}  // namespace
}  // namespace bm::mcp::testing
