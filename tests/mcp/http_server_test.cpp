// The tool server over real loopback sockets: every guard status and header,
// bodies at and past the limit, refusals that never read the body, token
// rotation, stop with a connection still open, and the launch and switching
// on a port another program holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "mcp/mcp_commands.h"
#include "mcp/mcp_server.h"
#include "mcp/request_guard.h"
#include "store/secret_store_memory.h"
#include "store/settings_kv.h"
#include "tests/mcp/mcp_archive.h"
#include "tests/mcp/raw_http.h"

namespace bm::mcp::testing {
namespace {

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// A port another program holds for as long as this lives.
class Squatter {
 public:
  Squatter() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

class McpHttp : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    secrets_ = std::make_shared<store::MemorySecretStore>();
    server_ = std::make_unique<McpServer>(secrets_);
  }

  std::string stored_token() {
    auto entry = store::keychain_entry_for_account(*secrets_, store::kMcpTokenAccount);
    auto v = entry->read();
    return v && *v ? **v : std::string();
  }

  // Starts on a free port with the stored token; answers the port.
  uint16_t start() {
    auto token = read_mcp_token(*secrets_);
    EXPECT_TRUE(token);
    auto port = bind_mcp_listener(*server_, db_, 0, *token);
    EXPECT_TRUE(port) << port.error().text;
    return port.value_or(0);
  }

  std::vector<std::string> good_headers(uint16_t port) {
    return {fmt::format("Host: 127.0.0.1:{}", port), "Authorization: Bearer " + stored_token(),
            "Content-Type: application/json"};
  }

  RawResponse post(uint16_t port, std::vector<std::string> headers, std::string_view body = kPing,
                   std::string_view target = "/mcp", std::string_view method = "POST") {
    RawHttp c(port);
    return c.exchange(http_request(method, target, headers, body));
  }

  std::shared_ptr<store::MemorySecretStore> secrets_;
  std::unique_ptr<McpServer> server_;
};

TEST_F(McpHttp, GuardStatusesAndHeaders) {
  uint16_t port = start();
  std::string token = stored_token();
  ASSERT_EQ(token.size(), 64u);
  std::string host = fmt::format("Host: 127.0.0.1:{}", port);
  std::string auth = "Authorization: Bearer " + token;
  std::string wrong = token;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain ping", "POST", "/mcp", {host, auth}, 200},
      {"query string", "POST", "/mcp?x=1", {host, auth}, 200},
      {"GET before host and token", "GET", "/mcp", {"Host: evil.example"}, 405},
      {"trailing slash", "POST", "/mcp/", {host, auth}, 404},
      {"capitals", "POST", "/MCP", {host, auth}, 404},
      {"host in capitals", "POST", "/mcp", {fmt::format("Host: LOCALHOST:{}", port), auth}, 200},
      {"host without port", "POST", "/mcp", {"Host: 127.0.0.1", auth}, 403},
      {"host on another port", "POST", "/mcp", {fmt::format("Host: 127.0.0.1:{}", port + 1), auth}, 403},
      {"no host", "POST", "/mcp", {auth}, 403},
      {"host with a non-ASCII byte", "POST", "/mcp", {fmt::format("Host: 127.0.0.1:{}\xC3\xA9", port), auth}, 403},
      {"own origin", "POST", "/mcp", {host, auth, fmt::format("Origin: http://localhost:{}", port)}, 200},
      {"origin in capitals", "POST", "/mcp", {host, auth, fmt::format("Origin: http://LOCALHOST:{}", port)}, 403},
      {"origin null", "POST", "/mcp", {host, auth, "Origin: null"}, 403},
      {"foreign origin", "POST", "/mcp", {host, auth, "Origin: http://evil.example"}, 403},
      {"lower-case scheme", "POST", "/mcp", {host, "Authorization: bearer " + token}, 200},
      {"upper-case scheme", "POST", "/mcp", {host, "Authorization: BEARER " + token}, 200},
      {"two blanks", "POST", "/mcp", {host, "Authorization: Bearer  " + token}, 200},
      {"tab instead of blank", "POST", "/mcp", {host, "Authorization: Bearer\t" + token}, 401},
      {"basic scheme", "POST", "/mcp", {host, "Authorization: Basic " + token}, 401},
      {"last character differs", "POST", "/mcp", {host, "Authorization: Bearer " + wrong}, 401},
      {"short token", "POST", "/mcp", {host, "Authorization: Bearer " + token.substr(1)}, 401},
      {"no token", "POST", "/mcp", {host}, 401},
      {"supported version", "POST", "/mcp", {host, auth, "mcp-protocol-version: 2024-11-05"}, 200},
      {"unknown version", "POST", "/mcp", {host, auth, "MCP-Protocol-Version: 2025-01-01"}, 400},
  };
  for (const Case& c : cases) {
    auto r = post(port, c.headers, c.method == "GET" ? "" : kPing, c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.what;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.headers["content-type"], "application/json") << c.what;
    }
    EXPECT_EQ(r.has("allow"), c.status == 405) << c.what;
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "POST");
    }
    EXPECT_EQ(r.has("www-authenticate"), c.status == 401) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
    }
  }
  // A notification gets 202; text that is not JSON still gets 200.
  auto note = post(port, {host, auth}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  auto junk = post(port, {host, auth}, "not json");
  EXPECT_EQ(junk.status, 200);
  EXPECT_NE(junk.body.find("-32700"), std::string::npos);
}

TEST(McpGuard, VersionAndHeaderTextAreTestedExactly) {
  GuardHeaders h{"127.0.0.1:5", std::nullopt, "Bearer tok", std::nullopt};
  EXPECT_EQ(check_mcp_request("POST", "/mcp", h, 5, "tok"), std::nullopt);
  h.protocol_version = "2025-11-25 ";
  EXPECT_EQ(check_mcp_request("POST", "/mcp", h, 5, "tok"), McpRefusal::Version);
  h.protocol_version = "2025-11-25";
  h.authorization = "Bearer tok\x01";
  EXPECT_EQ(check_mcp_request("POST", "/mcp", h, 5, "tok"), McpRefusal::Token);
  h.authorization = "Bearer tok";
  EXPECT_EQ(check_mcp_request("POST", "/mcp", h, 5, ""), McpRefusal::Token);
  EXPECT_EQ(split_authorization("Bearer"), std::nullopt);
  EXPECT_EQ(bearer_scheme(split_authorization("Bearerx tok")), std::nullopt);
}

TEST_F(McpHttp, BodiesAreCappedAndRefusalsNeverReadThem) {
  uint16_t port = start();
  auto headers = good_headers(port);
  // Exactly the limit is read (and is no JSON); one byte more is 413.
  auto at_limit = post(port, headers, std::string(kBodyLimit, ' '));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_NE(at_limit.body.find("-32700"), std::string::npos);
  RawHttp over(port);
  auto big = over.exchange(http_request("POST", "/mcp", headers, std::string(kBodyLimit + 1, ' ')));
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(over.closed_by_server());

  // A 2 MiB body with a wrong host, origin, token or version: refused from
  // the head alone (the server never waits for the body), then closed.
  struct Bad {
    std::string extra_header;
    int status;
  };
  for (const Bad& bad : std::vector<Bad>{{"Authorization: Bearer " + std::string(64, '0'), 401},
                                         {"Host: evil.example", 403},
                                         {"Origin: null", 403},
                                         {"mcp-protocol-version: 2025-01-01", 400}}) {
    // The bad header comes first, so it is the one the guard reads; a bad
    // Host stands in for the good one (a second Host is malformed, 400).
    RawHttp c(port);
    const bool host = bad.extra_header.starts_with("Host:");
    std::string head = fmt::format("POST /mcp HTTP/1.1\r\n{}\r\n{}{}\r\nContent-Length: {}\r\n\r\n",
                                   bad.extra_header, host ? "" : headers[0] + "\r\n", headers[1], 2 * 1024 * 1024);
    ASSERT_TRUE(c.send(head + std::string(1000, 'x')));
    auto r = c.read(3000);
    EXPECT_EQ(r.status, bad.status) << bad.extra_header;
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.closed_by_server());
  }

  // A chunked body past the limit is cut off at the limit.
  RawHttp chunked(port);
  ASSERT_TRUE(chunked.send(fmt::format("POST /mcp HTTP/1.1\r\n{}\r\n{}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                       headers[0], headers[1])));
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 256 * 1024, std::string(256 * 1024, ' '));
  for (int i = 0; i < 5 && chunked.send(chunk); ++i) {
  }
  EXPECT_EQ(chunked.read().status, 413);

  // An expect-continue client hears the refusal before sending its body.
  RawHttp expect(port);
  auto r = expect.exchange(fmt::format("POST /mcp HTTP/1.1\r\n{}\r\nAuthorization: Bearer x\r\n"
                                       "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", headers[0]));
  EXPECT_EQ(r.status, 401);
}

// A request the reader refuses for something inside params is still
// answered under its id, so the client waiting on that id hears why; only a
// body with no readable id at its top level gets null.
TEST_F(McpHttp, UnreadableRequestsKeepTheirReadableId) {
  uint16_t port = start();
  auto headers = good_headers(port);
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    std::string body;
    Json id;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"n":1e999}})", 3},
      {R"({"jsonrpc":"2.0","id":"s-4","method":"tools/list","params":{"t":"\ud800"}})", "s-4"},
      {R"({"jsonrpc":"2.0","method":"tools/list","params":{"d":)" + deep + R"(},"id":5})", 5},
      {"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\",\"params\":\"\xff\"}", 6},
      // No readable id: a number out of range as the id itself, an
      // unfinished object, an array; nor one no client can match.
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping","params":{"a":1,"a":2}})", nullptr},
      {R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping")", nullptr},
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping","params":1e999}])", nullptr},
  };
  for (const Case& c : cases) {
    auto r = post(port, headers, c.body);
    ASSERT_EQ(r.status, 200) << c.body.substr(0, 80);
    auto reply = parse_json_strict(r.body);
    ASSERT_TRUE(reply) << r.body;
    EXPECT_EQ((*reply)["id"], c.id) << c.body.substr(0, 80);
    EXPECT_EQ((*reply)["error"]["code"], -32700) << r.body;
    EXPECT_TRUE((*reply)["error"]["message"].get<std::string>().starts_with("not JSON: ")) << r.body;
  }
}

// An integer id too wide for 64 bits comes back with its digits, whichever
// way the body is answered: on the loop, by a tool call on the pool, as a
// body too large to read on the loop, or as one that is not JSON.
TEST_F(McpHttp, AWideIntegerIdComesBackAsSent) {
  uint16_t port = start();
  auto headers = good_headers(port);
  const std::string id = "18446744073709551616123";
  const std::string pad(100'000, ' ');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})", R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":)" + id + R"(,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-)" + id + R"(,"method":"ping")" + pad + "}",
       R"({"id":-)" + id + R"(,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& [body, want] : cases) {
    auto r = post(port, headers, body);
    ASSERT_EQ(r.status, 200) << body.substr(0, 80);
    EXPECT_EQ(r.body, want);
  }
  auto junk = post(port, headers, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"s":"\ud800"}})");
  ASSERT_EQ(junk.status, 200);
  EXPECT_TRUE(junk.body.find(R"(,"id":)" + id + R"(,"jsonrpc":"2.0"})") != std::string::npos) << junk.body;
}

// The guard judges the bytes the client sent: nothing is trimmed or decoded
// on the way, and a request whose length cannot be read is refused at once.
TEST_F(McpHttp, WireBytesReachTheGuardAndBadFramingIsRefused) {
  uint16_t port = start();
  std::string host = fmt::format("Host: 127.0.0.1:{}", port);
  std::string auth = "Authorization: Bearer " + stored_token();
  std::string ping(kPing);
  auto request = [&](std::string_view line, const std::vector<std::string>& headers, std::string_view body = kPing) {
    std::string out = std::string(line) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "\r\n" + std::string(body);
  };
  std::string length = fmt::format("Content-Length: {}", ping.size());
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain", request("POST /mcp HTTP/1.1", {host, auth, length}), 200},
      {"token with a trailing blank (trimmed by the guard)", request("POST /mcp HTTP/1.1", {host, auth + " ", length}), 200},
      {"version with a trailing blank",
       request("POST /mcp HTTP/1.1", {host, auth, "mcp-protocol-version: 2025-11-25 ", length}), 400},
      {"host with a trailing blank", request("POST /mcp HTTP/1.1", {host + " ", auth, length}), 403},
      {"host with a trailing tab", request("POST /mcp HTTP/1.1", {host + "\t", auth, length}), 403},
      {"origin with a trailing blank",
       request("POST /mcp HTTP/1.1", {host, auth, fmt::format("Origin: http://127.0.0.1:{} ", port), length}), 403},
      {"percent-encoded path", request("POST /%6dcp HTTP/1.1", {host, auth, length}), 404},
      {"dot segment", request("POST /x/../mcp HTTP/1.1", {host, auth, length}), 404},
      {"absolute target", request(fmt::format("POST http://127.0.0.1:{}/mcp HTTP/1.1", port), {host, auth, length}), 404},
      {"length that is no number", request("POST /mcp HTTP/1.1", {host, auth, "Content-Length: abc"}), 400},
      {"negative length", request("POST /mcp HTTP/1.1", {host, auth, "Content-Length: -1"}), 400},
      {"signed length", request("POST /mcp HTTP/1.1", {host, auth, fmt::format("Content-Length: +{}", ping.size())}), 400},
      {"two different lengths", request("POST /mcp HTTP/1.1", {host, auth, length, "Content-Length: 3"}), 400},
      {"length and chunked", request("POST /mcp HTTP/1.1", {host, auth, length, "Transfer-Encoding: chunked"}), 400},
      {"unknown coding", request("POST /mcp HTTP/1.1", {host, auth, "Transfer-Encoding: gzip"}), 400},
      {"blank before the colon", request("POST /mcp HTTP/1.1", {"Host : x", host, auth, length}), 400},
      {"folded header", request("POST /mcp HTTP/1.1", {host, auth, " folded", length}), 400},
      {"unknown version", request("POST /mcp HTTP/2.0", {host, auth, length}), 400},
      {"own host, then another", request("POST /mcp HTTP/1.1", {host, "Host: evil.example", auth, length}), 400},
      {"another host, then own", request("POST /mcp HTTP/1.1", {"Host: evil.example", host, auth, length}), 400},
      {"own host twice, second in capitals",
       request("POST /mcp HTTP/1.1", {host, fmt::format("HOST: 127.0.0.1:{}", port), auth, length}), 400},
      {"own origin, then another",
       request("POST /mcp HTTP/1.1",
               {host, auth, fmt::format("Origin: http://127.0.0.1:{}", port), "Origin: http://evil.example", length}),
       400},
      {"own origin twice",
       request("POST /mcp HTTP/1.1",
               {host, auth, fmt::format("Origin: http://127.0.0.1:{}", port),
                fmt::format("origin: http://127.0.0.1:{}", port), length}),
       400},
      {"length past the limit", request("POST /mcp HTTP/1.1", {host, auth, "Content-Length: 99999999999999999999999"}, ""), 413},
      {"chunked", request("POST /mcp HTTP/1.1", {host, auth, "Transfer-Encoding: chunked"},
                          fmt::format("{:x};ext=1\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n", ping.size(), ping)), 200},
      {"bad chunk size", request("POST /mcp HTTP/1.1", {host, auth, "Transfer-Encoding: chunked"}, "zz\r\n"), 400},
  };
  for (const Case& c : cases) {
    RawHttp conn(port);
    auto r = conn.exchange(c.bytes, 3000);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.what;
      EXPECT_TRUE(conn.closed_by_server()) << c.what;
    }
  }
  // Two requests in one write are both answered, in order.
  RawHttp pipelined(port);
  std::string one = request("POST /mcp HTTP/1.1", {host, auth, length});
  ASSERT_TRUE(pipelined.send(one + one));
  EXPECT_EQ(pipelined.read().status, 200);
  EXPECT_EQ(pipelined.read().status, 200);
}

// No client can hold the server: 64 sockets trickling a head a byte at a
// time and 200 kept-alive clients leave a valid request answered within a
// second, and the deadlines close them all.
TEST_F(McpHttp, SlowAndIdleClientsCannotHoldTheServer) {
  using namespace std::chrono_literals;
  ConnectionLimits limits;
  limits.head_timeout = 1500ms;
  server_->set_connection_limits(limits);
  uint16_t port = start();
  const std::string ping = http_request("POST", "/mcp", good_headers(port), kPing);

  std::vector<std::unique_ptr<RawHttp>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawHttp>(port));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t round = 0; round < 40 && !done; ++round) {
      for (auto& c : slow) c->send(ping.substr(round, 1));  // fails once the server closed it
      std::this_thread::sleep_for(100ms);
    }
  });
  // 200 clients with a request in flight at once, then kept alive and silent.
  std::vector<std::unique_ptr<RawHttp>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawHttp>(port));
    ASSERT_TRUE(idle.back()->send(ping));
  }
  for (auto& c : idle) EXPECT_EQ(c->read().status, 200);

  for (int i = 0; i < 10; ++i) {
    auto began = std::chrono::steady_clock::now();
    RawHttp c(port);
    EXPECT_EQ(c.exchange(ping, 1000).status, 200) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << i;
    std::this_thread::sleep_for(100ms);
  }
  for (auto& c : slow) EXPECT_TRUE(c->closed_by_server(5000));
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_server(5000));
  done = true;
  trickle.join();
}

TEST_F(McpHttp, AFullServerRefusesAtOnceAndASlowBodyIsCut) {
  using namespace std::chrono_literals;
  ConnectionLimits limits;
  limits.max_connections = 8;
  limits.head_timeout = 1000ms;
  limits.body_grace = 500ms;
  limits.body_bytes_per_second = 1 << 20;
  server_->set_connection_limits(limits);
  uint16_t port = start();
  auto headers = good_headers(port);
  const std::string ping = http_request("POST", "/mcp", headers, kPing);

  std::vector<std::unique_ptr<RawHttp>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawHttp>(port));
  // The ninth is told at once, before it sends anything.
  RawHttp ninth(port);
  auto refused = ninth.read(2000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["connection"], "close");
  EXPECT_TRUE(ninth.closed_by_server());

  // The silent ones are closed by the head deadline, and there is room again.
  for (auto& c : held) EXPECT_TRUE(c->closed_by_server(5000));
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    RawHttp c(port);
    status = c.exchange(ping).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);

  // A body far slower than the minimum rate is cut off without an answer.
  RawHttp slow_body(port);
  ASSERT_TRUE(slow_body.send(fmt::format("POST /mcp HTTP/1.1\r\n{}\r\n{}\r\nContent-Length: 100000\r\n\r\n{{\"json",
                                         headers[0], headers[1])));
  EXPECT_EQ(slow_body.read(5000).status, 0);
  EXPECT_TRUE(slow_body.closed_by_server(1000));
}

// The protocol's own methods are answered on the connection loops and tool
// calls on the blocking pool: a tool call waiting for the archive holds up no
// other client, not even those on its own loop, and a body too large to read
// on a loop is answered from the pool.
TEST_F(McpHttp, AToolCallWaitingOnTheArchiveHoldsUpNoOtherClient) {
  ConnectionLimits limits;
  limits.loops = 1;  // every client on the waiting one's loop
  limits.workers = 1;
  server_->set_connection_limits(limits);
  uint16_t port = start();
  auto headers = good_headers(port);
  const std::string ping = http_request("POST", "/mcp", headers, kPing);
  RawHttp waiting(port);
  {
    auto held = db_->lock();
    ASSERT_TRUE(waiting.send(http_request(
        "POST", "/mcp", headers,
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_sources","arguments":{}}})")));
    for (int i = 0; i < 4; ++i) {
      RawHttp c(port);
      auto r = c.exchange(ping);
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})") << i;
    }
  }
  auto called = waiting.read();
  EXPECT_EQ(called.status, 200);
  EXPECT_NE(called.body.find(R"("id":7)"), std::string::npos) << called.body;
  EXPECT_NE(called.body.find(R"("result")"), std::string::npos) << called.body;

  // Past 64 KiB the message is read on the pool, with the same answers.
  const std::string padding(70'000, ' ');
  const std::vector<std::pair<std::string, std::string>> large = {
      {R"({"jsonrpc":"2.0","id":2,"method":"ping")" + padding + "}", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {"[" + padding + "]", R"({"error":{"code":-32600,"message":"batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& [body, answer] : large) {
    auto r = post(port, headers, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
  }
}

TEST_F(McpHttp, KeepAliveRotationAndStop) {
  uint16_t port = start();
  auto headers = good_headers(port);
  RawHttp kept(port);
  for (int i = 0; i < 10; ++i) {  // many requests on one connection
    auto r = kept.exchange(http_request("POST", "/mcp", headers, kPing));
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.headers["keep-alive"], "timeout=5, max=100000");
  }

  auto rotated = mcp_rotate_token(*server_, *db_);
  ASSERT_TRUE(rotated);
  // A refusal that leaves a body unread ends its connection, so the old
  // token is tried on a connection of its own.
  EXPECT_EQ(post(port, headers).status, 401);
  auto fresh = good_headers(port);
  EXPECT_NE(fresh[1], headers[1]);
  EXPECT_EQ(kept.exchange(http_request("POST", "/mcp", fresh, kPing)).status, 200);

  RawHttp second(port);
  ASSERT_EQ(second.exchange(http_request("POST", "/mcp", fresh, kPing)).status, 200);
  stop_mcp_listener(*server_);
  EXPECT_EQ(server_->listener_port(), std::nullopt);
  // Open connections are answered 503 for any path; new ones find no listener.
  EXPECT_EQ(kept.exchange(http_request("GET", "/anything", {})).status, 503);
  EXPECT_EQ(second.exchange(http_request("POST", "/mcp", fresh, kPing)).status, 503);
  EXPECT_TRUE(second.closed_by_server());  // its body was left unread
  EXPECT_FALSE(RawHttp(port).connected());

  // Started again on the same port, the open connection is served again.
  auto again = bind_mcp_listener(*server_, db_, port, stored_token());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, port);
  EXPECT_EQ(kept.exchange(http_request("POST", "/mcp", fresh, kPing)).status, 200);

  // At shutdown the server ends its open connections and joins its threads.
  server_.reset();
  EXPECT_TRUE(kept.closed_by_server(1000));
}

TEST_F(McpHttp, LaunchOnATakenPortStaysStoppedWithANewToken) {
  Squatter squatter;
  std::string old_token = stored_token();
  ASSERT_TRUE(read_mcp_token(*secrets_));
  old_token = stored_token();
  {
    auto lock = db_->lock();
    ASSERT_TRUE(save_mcp_config(*lock, squatter.port(), true));
  }
  start_mcp_server(*server_, db_);
  EXPECT_EQ(server_->listener_port(), std::nullopt);
  EXPECT_EQ(server_->last_error(),
            fmt::format("could not listen on 127.0.0.1:{}: Address already in use", squatter.port()));
  EXPECT_EQ(stored_token().size(), 64u);
  EXPECT_NE(stored_token(), old_token);
  auto lock = db_->lock();
  EXPECT_EQ(*load_mcp_config(*lock), (McpConfig{true, squatter.port()}));
}

TEST_F(McpHttp, SwitchingOnMovesOffATakenPortAndSavesIt) {
  Squatter squatter;
  {
    auto lock = db_->lock();
    ASSERT_TRUE(save_mcp_config(*lock, squatter.port(), false));
  }
  ASSERT_TRUE(read_mcp_token(*secrets_));
  std::string old_token = stored_token();
  auto status = mcp_set_enabled(*server_, db_, true);
  ASSERT_TRUE(status) << status.error().message();
  uint16_t port = (*status)["port"].get<uint16_t>();
  EXPECT_NE(port, squatter.port());
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["error"], nullptr);
  EXPECT_NE(stored_token(), old_token);
  {
    auto lock = db_->lock();
    EXPECT_EQ(*load_mcp_config(*lock), (McpConfig{true, port}));
  }
  EXPECT_EQ(post(port, good_headers(port)).status, 200);

  // On again while running: stopped and bound again on the same port.
  auto again = mcp_set_enabled(*server_, db_, true);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["port"], port);
  EXPECT_EQ(post(port, good_headers(port)).status, 200);

  // A keyring that cannot be read stops nothing.
  secrets_->set_unreachable("locked");
  auto refused = mcp_set_enabled(*server_, db_, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "keychain: locked");
  EXPECT_EQ(server_->listener_port(), port);
  secrets_->set_unreachable(std::nullopt);

  auto off = mcp_set_enabled(*server_, db_, false);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["running"], false);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ((*off)["port"], port);
  auto lock = db_->lock();
  EXPECT_EQ(*load_mcp_config(*lock), (McpConfig{false, port}));
}

TEST_F(McpHttp, StoredSettingsAndToken) {
  struct Case {
    const char* text;
    McpConfig want;
  };
  for (const Case& c : std::vector<Case>{{R"({"enabled":true})", {true, 47319}},
                                         {R"({"port":80,"extra":1})", {false, 80}},
                                         {"[true,1234]", {true, 1234}},
                                         {R"({"port":"x"})", {}},
                                         {R"({"enabled":true,"enabled":false})", {}},
                                         {R"({"port":65536})", {}},
                                         {R"({"enabled":true} x)", {}},
                                         {"not json", {}}}) {
    EXPECT_EQ(parse_mcp_config(c.text), c.want) << c.text;
  }
  EXPECT_EQ(mcp_config_text({true, 5}), R"({"enabled":true,"port":5})");
  {
    auto lock = db_->lock();
    EXPECT_EQ(*load_mcp_config(*lock), McpConfig{});
  }
  // A stored token of another length is replaced.
  auto entry = store::keychain_entry_for_account(*secrets_, store::kMcpTokenAccount);
  ASSERT_TRUE(entry->write(std::string(63, 'a')));
  auto token = read_mcp_token(*secrets_);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stored_token(), *token);
  EXPECT_EQ(*read_mcp_token(*secrets_), *token);
  secrets_->set_unreachable("locked");
  EXPECT_FALSE(read_mcp_token(*secrets_));
}

TEST_F(McpHttp, StatusAndSetupTexts) {
  seed_sharing_archive(*db_);
  auto status = mcp_status(*server_, *db_);
  ASSERT_TRUE(status);
  EXPECT_EQ(json_text(*status),
            R"({"enabled":false,"running":false,"port":47319,"url":"http://127.0.0.1:47319/mcp","error":null,)"
            R"("sharedSources":["","Pen","Folder A","Recorder"],"withheldSources":["Folder B","Tablet"]})");
  std::filesystem::path helper = "/opt/bm/brindlemoor-helper";
  auto copied = std::make_shared<std::string>();
  ClipboardWriter clipboard = [copied](const std::string& t) -> Status {
    *copied = t;
    return {};
  };
  for (const char* client : {"claude-code", "nope"}) {
    auto r = mcp_copy_setup(*server_, *db_, client, helper, clipboard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Switch sharing on first; the setup can only be copied while it is running.");
  }
  ASSERT_TRUE(mcp_set_enabled(*server_, db_, true));
  uint16_t port = *server_->listener_port();
  std::string token = stored_token();
  auto line = mcp_setup_preview(*server_, *db_, "claude-code", helper);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, fmt::format("claude mcp add --scope user --transport http brindlemoor http://127.0.0.1:{}/mcp "
                               "--header \"Authorization: Bearer {}\"", port, kTokenMask));
  ASSERT_TRUE(mcp_copy_setup(*server_, *db_, "claude-desktop", helper, clipboard));
  EXPECT_EQ(*copied, fmt::format(R"({{
  "mcpServers": {{
    "brindlemoor": {{
      "args": [
        "mcp-bridge",
        "http://127.0.0.1:{}/mcp"
      ],
      "command": "/opt/bm/brindlemoor-helper",
      "env": {{
        "BRINDLEMOOR_MCP_TOKEN": "{}"
      }}
    }}
  }}
}})", port, token));
  auto unknown = mcp_setup_preview(*server_, *db_, "Claude-Code", helper);
  EXPECT_EQ(unknown.error().message(), "unknown client: Claude-Code");
  ClipboardWriter broken = [](const std::string&) -> Status {
    return fail(AppError::msg("there is no clipboard in headless mode"));
  };
  EXPECT_EQ(mcp_copy_setup(*server_, *db_, "claude-code", helper, broken).error().message(),
            "could not copy: there is no clipboard in headless mode");
  // Running on another port than the saved one.
  {
    auto lock = db_->lock();
    ASSERT_TRUE(save_mcp_config(*lock, port == 1 ? 2 : 1, true));
  }
  EXPECT_EQ(mcp_setup_preview(*server_, *db_, "claude-code", helper).error().message(),
            "The server is not on its saved port; switch sharing off and on again.");
}

}  // namespace
}  // namespace bm::mcp::testing
