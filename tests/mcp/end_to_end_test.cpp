// As a user would: the real program in headless mode with a real keyring,
// sharing switched on by its command, and the real helper's stdio bridge
// speaking JSON-RPC to the server over loopback about a seeded archive.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "store/archive_open.h"
#include "tests/mcp/mcp_archive.h"
#include "tests/store/private_keyring.h"

namespace bm::mcp::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The reply line of a request id, skipping events.
Json reply_for(ChildProcess& child, const Json& id) {
  // read_line has two layers: an error, or no line at the end of the output. Either gives a null
  // Json, so the caller's checks fail instead of hanging. The 30 seconds apply to each line, not
  // to the whole wait.
  for (;;) {
    auto line = child.read_line(30s);
    if (!line || !*line) return nullptr;
    auto parsed = parse_json_strict(**line);
    if (parsed && parsed->contains("id") && (*parsed)["id"] == id) return *parsed;
  }
}

// The steps build on each other: seed the archive, start the program, switch sharing on, take the
// port from its reply and the token from the keyring, then let the bridge use both. Switching off
// and a normal exit come last.
TEST(McpEndToEnd, HelperBridgeSearchesTheHeadlessProgramsArchive) {
  auto& keyring = store::testing::PrivateKeyring::get();
  ASSERT_EQ(keyring.error(), "");
  store::testing::TempDir home;
  fs::path data = home.path() / ".local/share/com.brindlemoor";
  {
    // The inner block closes the archive again before the program opens the same folder.
    auto db = store::open_archive_in(data);
    ASSERT_TRUE(db) << db.error().message();
    seed_sharing_archive(**db);
  }

  ChildSpec app;
  app.program = std::string(BM_BIN_DIR) + "/brindlemoor";
  app.args = {"--headless"};
  // The home folder and the bus address keep the program on the temporary archive and the private
  // keyring. The log setting lets the server's own lines through to stderr, which is searched at
  // the end.
  app.env = {{"BRINDLEMOOR_HOME", home.path().string()},
             {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
             {"TZ", "CET-1"},
             {"NO_COLOR", "1"},
             {"BRINDLEMOOR_LOG", "brindlemoor.mcp=debug,warn"}};
  auto program = ChildProcess::spawn(app);
  ASSERT_TRUE(program) << program.error().message();
  // args goes into the line as it stands, so it must already be JSON; doubled braces are fmt's way
  // to write one. reply_for drops lines with other ids, so commands are sent one at a time, each
  // with its own id.
  auto command = [&](int id, const std::string& cmd, const std::string& args) {
    EXPECT_TRUE(program->write_stdin(
        fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args) + "\n", 30s));
    return reply_for(*program, id);
  };

  Json on = command(1, "mcp_set_enabled", R"({"enabled":true})");
  ASSERT_TRUE(on.contains("ok")) << on.dump();
  ASSERT_EQ(on["ok"]["running"], true) << on.dump();
  // The port is read from the reply and not assumed, because switching on may move to another one
  // if the saved port is taken.
  uint16_t port = on["ok"]["port"].get<uint16_t>();
  EXPECT_EQ(on["ok"]["withheldSources"], Json::parse(R"(["Folder B","Tablet"])"));
  // The preview shows bullets where the token would stand.
  Json preview = command(2, "mcp_setup_preview", R"({"client":"claude-code"})");
  EXPECT_NE(preview["ok"].get<std::string>().find("\u2022\u2022\u2022\u2022"), std::string::npos) << preview.dump();
  Json copy = command(3, "mcp_copy_setup", R"({"client":"claude-desktop"})");
  EXPECT_EQ(copy["error"], "could not copy: there is no clipboard in headless mode");

  // The token, as the keyring holds it for this data directory.
  ::setenv("BRINDLEMOOR_HOME", home.path().c_str(), 1);
  store::LibsecretStore secrets;
  auto entry = store::keychain_entry_for_account(secrets, store::kMcpTokenAccount);
  ASSERT_TRUE(entry);
  auto token = entry->read();
  ::unsetenv("BRINDLEMOOR_HOME");
  // Two failures are told apart here: the keyring could not be read, or it holds no item.
  ASSERT_TRUE(token && *token) << (token ? "no item" : token.error().message());

  ChildSpec bridge;
  bridge.program = std::string(BM_BIN_DIR) + "/brindlemoor-helper";
  // The address is passed as an argument but the token through the environment, which keeps it off
  // the command line.
  bridge.args = {"mcp-bridge", fmt::format("http://127.0.0.1:{}/mcp", port)};
  bridge.env = {{"BRINDLEMOOR_MCP_TOKEN", **token}};
  auto helper = ChildProcess::spawn(bridge);
  ASSERT_TRUE(helper) << helper.error().message();
  const std::string messages =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_notes","arguments":{"query":"harbour"}}})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_note","arguments":{"docId":"t1"}}})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"find_passages","arguments":{"question":"Who met at the harbour?"}}})" "\n"
      // Unreadable inside params: each still answered under its own id.
      R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"n":1e999}})" "\n"
      R"({"jsonrpc":"2.0","id":"seven","method":"tools/list","params":{"t":"\ud800"}})" "\n"
      R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":)" + std::string(100'000, '[') +
      std::string(100'000, ']') + "}\n";
  ASSERT_TRUE(helper->write_stdin(messages, 30s));
  // Closing the input tells the bridge that no more messages follow; it still has to deliver the
  // outstanding replies before its output ends.
  helper->close_stdin();
  std::vector<Json> replies;
  for (;;) {
    auto line = helper->read_line(60s);
    ASSERT_TRUE(line) << line.error().message();
    if (!*line) break;
    replies.push_back(Json::parse(**line));
  }
  // Nine messages less one notification. This must hold before the replies are read by position,
  // where the reply to id n stands at n - 1.
  ASSERT_EQ(replies.size(), 8u);  // the notification has no reply
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 5u);
  // A tool's answer is JSON written as text inside the JSON-RPC result, so it is parsed a second
  // time.
  auto text_of = [](const Json& r) { return Json::parse(r["result"]["content"][0]["text"].get<std::string>()); };
  std::set<std::string> hit_ids;
  Json hits = text_of(replies[2])["hits"];
  for (const auto& h : hits) hit_ids.insert(h["docId"].get<std::string>());
  // Comparing whole sets catches a missing note as well as one that should have been withheld;
  // order and repeats do not matter.
  EXPECT_EQ(hit_ids, (std::set<std::string>{"r1", "p1", "w1", "f1"}));
  // An unshared note gives a tool result marked as an error, not a JSON-RPC error, and the text
  // speaks only of shared notes.
  EXPECT_EQ(replies[3]["result"]["isError"], true);
  EXPECT_EQ(replies[3]["result"]["content"][0]["text"], "no shared note with id t1");
  auto passages = text_of(replies[4])["passages"];
  ASSERT_FALSE(passages.empty());
  // Passages need not cover all four notes, but none may come from outside them.
  for (const auto& p : passages) EXPECT_TRUE(std::set<std::string>({"r1", "p1", "w1", "f1"}).contains(p["docId"].get<std::string>()));
  for (const auto& [at, id] : std::vector<std::pair<size_t, Json>>{{5, 6}, {6, "seven"}, {7, 8}}) {
    EXPECT_EQ(replies[at]["id"], id) << replies[at].dump();
    // -32700 is JSON-RPC's parse error.
    EXPECT_EQ(replies[at]["error"]["code"], -32700) << replies[at].dump();
  }
  auto bridge_exit = helper->wait(30s);
  ASSERT_TRUE(bridge_exit);
  EXPECT_TRUE(bridge_exit->success());

  // Switched off, the bridge hears that sharing is off.
  Json off = command(4, "mcp_set_enabled", R"({"enabled":false})");
  EXPECT_EQ(off["ok"]["running"], false);
  // The end of its input is the program's signal to finish, and it should then exit with success.
  program->close_stdin();
  ASSERT_TRUE(program->drain(30s));
  auto exit = program->wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  // Finding this line first shows that the log was captured, so the token's absence below means
  // something.
  EXPECT_NE(program->stderr_text().find("mcp server listening on 127.0.0.1"), std::string::npos);
  EXPECT_EQ(program->stderr_text().find(**token), std::string::npos);  // never logged
}

}  // namespace
}  // namespace bm::mcp::testing
