// The tool server bridge: the endpoint check and message classification, and
// whole conversations between the real helper and a loopback fake tool server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json_top_level.h"
#include "helper/mcp_bridge.h"
#include "tests/fakes/loopback_server.h"
#include "tests/helper/helper_harness.h"
#include "tests/helper/measured_run.h"

namespace bm::helper::testing {
namespace {

// The match is exact in scheme, host, port and path. A port counts only when written out and
// within 1 to 65535: 1 and 65535 pass, while 0, 70000, -1 and a missing port fail.
TEST(McpBridgeEndpoint, OnlyTheAppsLoopbackAddress) {
  for (std::string ok : {"http://127.0.0.1:8080/mcp", "http://localhost:1/mcp", "http://127.0.0.1:65535/mcp"}) {
    EXPECT_TRUE(is_app_endpoint(ok)) << ok;
  }
  // The entries change one part at a time: trailing slash, scheme, port, query, fragment, user
  // info, host, letter case of the path. A loosened check on one part therefore shows up as one
  // named failure.
  for (std::string bad : {"http://127.0.0.1:8080/mcp/", "https://127.0.0.1:8080/mcp", "http://127.0.0.1/mcp",
                          "http://127.0.0.1:0/mcp", "http://127.0.0.1:8080/mcp?x=1", "http://127.0.0.1:8080/mcp#f",
                          "http://user@127.0.0.1:8080/mcp", "http://u:p@localhost:8080/mcp",
                          "http://127.0.0.2:8080/mcp", "http://example.com:8080/mcp", "http://127.0.0.1:70000/mcp",
                          "http://127.0.0.1:80/MCP", "http://127.0.0.1:-1/mcp", "127.0.0.1:8080/mcp", ""}) {
    EXPECT_FALSE(is_app_endpoint(bad)) << bad;
  }
}

// A request needs "jsonrpc" equal to "2.0", a string "method" and an "id" member, which may be
// null. Without an id, or with a "result" or "error" in place of a method, the message expects no
// reply and counts as a notification.
TEST(McpBridgeClassify, RequestsNotificationsAndMalformed) {
  using Tag = McpKind::Tag;
  struct Case {
    std::string text;
    Tag tag;
    // Null stands both for an id sent as null and for no usable id, so only the tag tells those
    // apart. JSON that parses but has the wrong shape gives null even when it carries an id, as
    // with method 5 and id 1; an id is recovered only from text the reader refuses. In the last
    // case 1e999, too big for a double, is the id itself, so nothing is left to recover.
    Json id;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", Tag::Request, 7},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", Tag::Request, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"x"})", Tag::Request, Json::parse(R"({"a":[1]})")},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Tag::Notification, nullptr},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", Tag::Notification, nullptr},
      {R"({"jsonrpc":"2.0","id":3,"error":{}})", Tag::Notification, nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"x"})", Tag::Malformed, nullptr},
      {R"({"id":1,"method":"x"})", Tag::Malformed, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", Tag::Malformed, nullptr},
      {R"({"jsonrpc":"2.0","id":1})", Tag::Malformed, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", Tag::Malformed, nullptr},
      {"42", Tag::Malformed, nullptr},
      {"{not json", Tag::Malformed, nullptr},
      // Refused by the reader inside another member: the id is still the one sent.
      {R"({"jsonrpc":"2.0","id":21,"method":"x","params":{"n":1e999}})", Tag::Malformed, 21},
      {R"({"jsonrpc":"2.0","method":"x","params":{"s":"\ud800"},"id":"s"})", Tag::Malformed, "s"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"x","params":)" + std::string(600, '[') + std::string(600, ']') + "}",
       Tag::Malformed, Json::array({1})},
      {R"({"jsonrpc":"2.0","id":1e999,"method":"x"})", Tag::Malformed, nullptr},
  };
  for (const Case& c : cases) {
    McpKind kind = classify_mcp_message(c.text);
    EXPECT_EQ(kind.tag, c.tag) << c.text;
    EXPECT_EQ(kind.id, c.id) << c.text;
  }
}

// A tool server on 127.0.0.1 whose answer is chosen by the message's method.
class FakeToolServer {
 public:
  // Holds copies of the strings, because the request object they come from is gone once the
  // handler returns.
  struct Seen {
    std::string body, authorization, content_type, accept;
    bool session_header = false;
  };

  // The handler runs on the server's threads while the test reads from its own, so each touch of
  // seen_ takes the mutex. The thread starts in the constructor body, after the members it uses
  // have been built.
  FakeToolServer() {
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The message is recorded before it is answered, so once the bridge has its reply the
        // entry is already in seen_. The lock ends with this block and is not held while the
        // answer is built.
        std::lock_guard g(mutex_);
        seen_.push_back({req.body, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                         req.get_header_value("Accept"), req.has_header("Mcp-Session-Id")});
      }
      answer(req.body, res);
    });
    // The system picks a free port, so tests running side by side do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket already listens after bind; connections wait for the thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The thread must be finished before the members go: the handler uses mutex_ and seen_, which
  // are destroyed before server_, and destroying a std::thread that is still joinable ends the
  // program.
  ~FakeToolServer() {
    fakes::stop_and_join(server_, thread_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // Returns a copy taken under the lock, so the caller can walk it while the server goes on
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard g(mutex_);
    return seen_;
  }

 private:
  static void answer(const std::string& body, httplib::Response& res) {
    // With exceptions turned off, unreadable text gives a discarded value instead of throwing
    // inside the handler.
    Json msg = Json::parse(body, nullptr, false);
    // The text did not parse, so the method can only be found by searching the raw body. This
    // gives the tests two replies to unreadable input: a bare 400 here, or a JSON-RPC error body
    // with the default status 200 below.
    if (msg.is_discarded() && body.find("\"refuse\"") != std::string::npos) {
      res.status = 400;
      return;
    }
    if (msg.is_discarded()) {
      res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
                      "application/json");
      return;
    }
    // Covers batches: an array parses but is not an object, and value() below would throw on it.
    if (!msg.is_object()) {
      res.status = 400;
      return;
    }
    std::string method = msg.value("method", "");
    if (method == "ok") {
      // Pretty-printed over several lines, with a carriage return kept inside.
      res.set_content("{\"jsonrpc\":\"2.0\",\n\"id\":" + msg["id"].dump() + ",\n\"result\":{\"t\":\"a\\r\"}}\n",
                      "application/json");
    } else if (method == "raw-cr") {
      // Real CR and LF bytes stand between the members here, unlike the escaped one in "ok". The
      // bridge must drop the LF to keep the reply on one line, and the test expects the CR to
      // stay.
      res.set_content("{\"jsonrpc\":\"2.0\",\r\n\"id\":1,\"result\":{}}", "application/json");
    } else if (method == "off") {
      res.status = 503;
    } else if (method == "denied") {
      res.status = 401;
    } else if (method == "teapot") {
      res.status = 418;
    } else if (method == "empty") {
      // Success with no body: a request still needs an answer, so the bridge has to report this as
      // an error.
      res.status = 200;
    } else if (method == "bad-utf8") {
      // The bytes 0xff and 0xfe never occur in UTF-8, so the body cannot be passed on as JSON text
      // despite its status 200.
      res.set_content("{\"x\":\"\xff\xfe\"}", "application/json");
    } else {
      // Accepted with nothing to say. Notifications land here, and so does the request "accepted"
      // with id 2, which gets no output line at all.
      res.status = 202;
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Builds the bridge's own error reply as text, since the tests compare raw output lines byte for
// byte.
std::string error_line(const Json& id, const std::string& message) {
  return json_text(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", message}}}});
}

// The extra argument must change nothing. Both proxy variables point at another loopback port, so
// a bridge that honoured them would miss the fake server and the replies would not match. A token
// of nullopt leaves the variable unset.
HelperRun bridge(const std::string& endpoint, const std::string& input, std::optional<std::string> token) {
  HelperCall call;
  call.args = {"mcp-bridge", endpoint, "ignored"};
  call.stdin_data = input;
  call.env = {{"BRINDLEMOOR_MCP_TOKEN", token}, {"http_proxy", "http://127.0.0.1:9/"},
              {"HTTP_PROXY", "http://127.0.0.1:9/"}};
  return run_helper(call);
}

TEST(McpBridge, ConversationWithTheToolServer) {
  FakeToolServer server;
  // Thirteen lines, two of them blank, make eleven messages. Nine get an output line; the
  // notification and "accepted" are answered 202 and print nothing. The last message has no id,
  // yet its reply has a body and is passed on.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ok\"}\r\n"
      " \t \n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"accepted\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"off\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"denied\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"teapot\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"empty\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"bad-utf8\"}\n"
      "\t[{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ok\"}]  \n"
      "not json\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"raw-cr\"}";  // the last line has no line feed
  HelperRun run = bridge(server.endpoint(), input, "tok-123");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text, "");
  const std::vector<std::string> expected = {
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"a\\r\"}}",
      error_line(nullptr, "Sharing with AI apps is switched off in Brindlemoor."),
      error_line("s",
                 "Brindlemoor refused the token. Copy the Claude Desktop setup again from Brindlemoor's Settings; "
                 "the token was probably replaced."),
      error_line(3, "Brindlemoor answered HTTP 418."),
      error_line(4, "Brindlemoor answered HTTP 200."),
      error_line(5, "Brindlemoor answered HTTP 200."),
      error_line(nullptr, "Brindlemoor answered HTTP 400."),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
      "{\"jsonrpc\":\"2.0\",\r\"id\":1,\"result\":{}}",
  };
  // Compares the raw lines, not the parsed ones, so order, the carriage returns and the joined
  // pretty-printed reply are checked too.
  EXPECT_EQ(run.raw_lines, expected);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 11u);  // every non-blank message, each once
  // The CR that ended the first line is not part of the body. In entry 8 the leading tab and
  // trailing blanks are gone as well.
  EXPECT_EQ(seen[0].body, R"({"jsonrpc":"2.0","id":1,"method":"ok"})");
  EXPECT_EQ(seen[8].body, R"([{"jsonrpc":"2.0","id":6,"method":"ok"}])");
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer tok-123");
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.accept, "application/json, text/event-stream");
    EXPECT_FALSE(s.session_header);
  }
  for (const auto& line : run.raw_lines) EXPECT_EQ(line.find("tok-123"), std::string::npos);
}

// A message the server cannot read is answered with the id it carries, and
// one longer than the server takes is not sent at all: the bridge answers it
// itself and goes on with the next.
TEST(McpBridge, UnreadableAndOverlongMessagesKeepTheirIds) {
  FakeToolServer server;
  // The padding alone fills the limit, so the JSON around it pushes both long messages over.
  const std::string padding(kToolServerBodyLimit, ' ');
  // Ids 30 and 31 differ only in place: 30 comes before the padding and is found in the part the
  // bridge keeps, 31 comes after it and is lost, so its error carries null.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":21,\"method\":\"refuse\",\"params\":{\"n\":1e999}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":30,\"method\":\"ok\",\"params\":{\"t\":\"" + padding + "\"}}\n" +
      "{\"jsonrpc\":\"2.0\",\"method\":\"ok\",\"params\":{\"t\":\"" + padding + "\"},\"id\":31}\n" +
      "{\"jsonrpc\":\"2.0\",\"id\":32,\"method\":\"ok\"}\n";
  HelperRun run = bridge(server.endpoint(), input, "t");
  EXPECT_EQ(run.exit_code, 0);
  const std::string too_large =
      "The message is larger than Brindlemoor accepts (more than 1048576 bytes), so it was not sent.";
  const std::vector<std::string> expected = {
      error_line(21, "Brindlemoor answered HTTP 400."),
      error_line(30, too_large),
      error_line(nullptr, too_large),  // its id lies past what was kept
      "{\"jsonrpc\":\"2.0\",\"id\":32,\"result\":{\"t\":\"a\\r\"}}",
  };
  EXPECT_EQ(run.raw_lines, expected);
  auto seen = server.seen();
  // Only ids 21 and 32 reached the server.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","id":32,"method":"ok"})");
}

// However long a line the assistant writes, the bridge holds no more of it
// than the server would take.
TEST(McpBridge, AnEndlessLineDoesNotGrowTheBridge) {
  TempDir dir;
  const std::string in = dir.file("in.jsonl");
  {
    // The inner block closes the file, and so flushes it, before the bridge opens it as input.
    std::ofstream f(in, std::ios::binary);
    f << R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"t":")";
    // One 1 MiB block written 96 times keeps the test's own memory small too.
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 96; ++i) f << block;
    f << "\"}}\n";
  }
  FakeToolServer server;
  MeasuredRun run = run_measured(helper_path(), {"mcp-bridge", server.endpoint()}, dir.file("out"), in);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, error_line(1, "The message is larger than Brindlemoor accepts (more than 1048576 bytes), so it "
                                   "was not sent.") + "\n");
  // The bound of 48 MiB is half the line's length, which leaves room for the program itself but
  // not for the whole line.
  EXPECT_LT(run.max_rss_kb, 48 * 1024) << "a 96 MB line must not be held";
  EXPECT_TRUE(server.seen().empty());
}

TEST(McpBridge, UnsetTokenSendsBareBearerAndGetsTheTokenMessage) {
  FakeToolServer server;
  HelperRun run = bridge(server.endpoint(), "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"denied\"}\n", std::nullopt);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["id"], 9);
  EXPECT_NE(run.lines[0]["error"]["message"].get<std::string>().find("refused the token"), std::string::npos);
  ASSERT_EQ(server.seen().size(), 1u);
  // Sent as "Bearer " exactly; a server drops the trailing blank of a header value.
  EXPECT_EQ(server.seen()[0].authorization, "Bearer");
}

TEST(McpBridge, RefusedConnectionIsReportedPerRequestAndTheBridgeGoesOn) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string endpoint = "http://localhost:" + std::to_string(ntohs(addr.sin_port)) + "/mcp";

  HelperRun run = bridge(endpoint,
                         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n"
                         "{\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n"
                         "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}\n",
                         "t");
  EXPECT_EQ(run.exit_code, 0);
  // Three messages fail to connect but only two are answered: "note" has no id, so its failure is
  // not reported on stdout.
  ASSERT_EQ(run.lines.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run.lines[i]["id"], i + 1);
    std::string message = run.lines[i]["error"]["message"];
    // Only the start and end are fixed; the reason in the brackets is left open.
    EXPECT_TRUE(message.starts_with("Brindlemoor is not reachable (")) << message;
    EXPECT_TRUE(message.ends_with("). Open the app and check Settings \u2192 Answering \u2192 Claude and other AI apps."))
        << message;
  }
}

TEST(McpBridge, TokenWithAControlByteIsRefusedBeforeAnyRequest) {
  FakeToolServer server;
  // A CR or LF would end the header and let the rest of the token pass as another one. The other
  // entries show that the rule covers control bytes in general, at the start or the end, including
  // tab and 0x7f.
  for (std::string token :
       {"tok\r\nX-Injected: 1", "tok\nX-Injected: 1", "tok\r", "tok\x01", "\ttok", "tok\x1f", "tok\x7f"}) {
    SCOPED_TRACE(::testing::PrintToString(token));
    expect_fatal(bridge(server.endpoint(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ok\"}\n", token),
                 "BRINDLEMOOR_MCP_TOKEN contains a line break or another control character, so it cannot be sent. "
                 "Copy the Claude Desktop setup again from Brindlemoor's Settings.");
  }
  // One server serves all the rounds, so this single check covers every token.
  EXPECT_TRUE(server.seen().empty());
}

TEST(McpBridge, BadEndpointIsRefusedBeforeAnythingIsRead) {
  // The input holds a valid request, which would earn a reply line of its own if it were handled;
  // expect_fatal accepts just the one usage error.
  expect_fatal(bridge("https://127.0.0.1:8080/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n", "t"),
               "usage: mcp-bridge http://127.0.0.1:<port>/mcp");
}

}  // namespace
}  // namespace bm::helper::testing
