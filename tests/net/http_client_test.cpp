// The HTTP client against real loopback servers: what goes out, streamed and
// limited bodies, both redirect policies (secrets stay with their origin),
// time limits, breaks after the head, cancellation, refused headers, the
// plain words each failure of the transfer is told in, and hosts of this
// machine reached without resolver or proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "tests/fakes/loopback_server.h"
#include "tests/fakes/recording_proxy.h"
#include "tests/fakes/scoped_variable.h"
#include "tests/fakes/raw_reply_port.h"
#include "tests/fakes/stalling_server.h"
#include "tests/fakes/tls_loopback_server.h"
#include "net/http_client.h"
#include "net/percent_encode.h"

namespace bm::net {
namespace {

using namespace std::chrono_literals;
using fakes::LoopbackServer;

HttpClient client(ClientOptions o = {}) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpClientTest, PostsTheBodyAndHeadersAndReadsTheReply) {
  std::string got_body, got_type, got_agent, got_key;
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      got_body = req.body;
      got_type = req.get_header_value("Content-Type");
      got_agent = req.get_header_value("User-Agent");
      got_key = req.get_header_value("X-Key");
      res.status = 201;
      res.set_header("X-Answer", "42");
      res.set_content("{\"ok\":true}", "application/json");
    });
  });
  Request req = Request::post_json(server.url("/echo"), "{\"a\":1}");
  req.add_header("X-Key", "k1", true);
  auto reply = client().fetch(req, 1024);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status(), 201);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  EXPECT_EQ(reply->head.header("x-answer"), "42");
  EXPECT_EQ(reply->head.header("X-ANSWER"), "42");
  EXPECT_EQ(got_body, "{\"a\":1}");
  EXPECT_EQ(got_type, "application/json");
  EXPECT_EQ(got_agent, "Brindlemoor/0.1");
  EXPECT_EQ(got_key, "k1");
}

TEST(HttpClientTest, StreamsTheBodyInPiecesAndHoldsTheLimitToTheByte) {
  const std::string big(100'000, 'x');
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  });
  size_t total = 0, largest = 0, pieces = 0;
  auto ex = client().send(Request::get(server.url("/big")), [&](std::string_view piece) -> Status {
    total += piece.size();
    largest = std::max(largest, piece.size());
    ++pieces;
    return {};
  });
  ASSERT_TRUE(ex);
  EXPECT_FALSE(ex->body_error);
  EXPECT_EQ(total, big.size());
  EXPECT_LE(largest, 16u * 1024);
  EXPECT_GT(pieces, 1u);

  auto exact = client().fetch(Request::get(server.url("/big")), big.size());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), big.size());
  auto over = client().fetch(Request::get(server.url("/big")), big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the reply was larger than 99999 bytes");

  // A sink's own refusal comes back unchanged, with the head that preceded it.
  auto refused = client().send(Request::get(server.url("/big")), [](std::string_view) -> Status {
    return fail(AppError::msg("no thanks"));
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->head.status, 200);
  ASSERT_TRUE(refused->body_error);
  EXPECT_EQ(*refused->body_error, AppError::msg("no thanks"));
}

// Two servers on two ports: "a" redirects to "b", which reports what reached it.
struct RedirectPair {
  std::string seen_auth, seen_secret, seen_plain, seen_method, seen_body;
  std::atomic<int> b_hits{0};
  LoopbackServer b{[this](httplib::Server& s) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      ++b_hits;
      seen_auth = req.get_header_value("Authorization");
      seen_secret = req.get_header_value("X-Api-Key");
      seen_plain = req.get_header_value("X-Plain");
      seen_method = req.method;
      seen_body = req.body;
      res.set_content("landed", "text/plain");
    };
    s.Get("/land", record);
    s.Post("/land", record);
  }};
  LoopbackServer a{[this](httplib::Server& s) {
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("end of hops", "text/plain");
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    });
    s.Get("/same", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    s.Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/same", 301); });
    auto away = [this](int code) {
      return [this, code](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(b.url("/land"), code);
        res.set_content("moved", "text/plain");
      };
    };
    s.Get("/away", away(302));
    s.Post("/away303", away(303));
    s.Post("/away307", away(307));
    s.Get("/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x", 302); });
  }};
};

Request with_secrets(std::string url, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.add_header("Authorization", "Bearer sk-1", true);
  r.add_header("X-Api-Key", "k-2", true);
  r.add_header("X-Plain", "kept");
  return r;
}

TEST(HttpClientTest, CappedFetchChoosesItsCapByTheFinalReply) {
  const std::string big(100'000, 'x');
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/ok", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
    s.Get("/bad", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(big, "text/plain");
    });
    // The hop's own body is larger than either cap and is never read.
    s.Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/bad");
      res.set_content(big + big, "text/plain");
    });
  });
  HttpClient follow = client({.redirects = RedirectPolicy::Follow});
  auto ok = follow.fetch_capped(Request::get(server.url("/ok")), big.size(), 10);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->over_limit);
  EXPECT_EQ(ok->body, big);
  auto cut = follow.fetch_capped(Request::get(server.url("/ok")), 1000, big.size());
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->over_limit);
  EXPECT_FALSE(cut->body_error);
  EXPECT_EQ(cut->body, big.substr(0, 1000));
  auto bad = follow.fetch_capped(Request::get(server.url("/hop")), big.size(), 10);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status(), 503);
  EXPECT_TRUE(bad->over_limit);
  EXPECT_EQ(bad->body, "xxxxxxxxxx");
}

TEST(HttpClientTest, PolicyNoneHandsTheRedirectToTheCaller) {
  RedirectPair p;
  auto reply = client().fetch(with_secrets(p.a.url("/away")), 1024);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status(), 302);
  EXPECT_EQ(reply->head.header("location"), p.b.url("/land"));
  EXPECT_EQ(reply->body, "moved");
  EXPECT_EQ(p.b_hits, 0);
}

TEST(HttpClientTest, PolicyFollowLeavesSecretsBehindOnAnotherPort) {
  RedirectPair p;
  auto c = client({.redirects = RedirectPolicy::Follow});
  auto reply = c.fetch(with_secrets(p.a.url("/away")), 1024);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->body, "landed");
  EXPECT_EQ(reply->head.url, p.b.url("/land"));
  EXPECT_EQ(p.seen_auth, "");
  EXPECT_EQ(p.seen_secret, "");
  EXPECT_EQ(p.seen_plain, "kept");

  // The same origin keeps them.
  auto same = c.fetch(with_secrets(p.a.url("/to-same")), 1024);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "Bearer sk-1");
}

TEST(HttpClientTest, PolicyFollowRewritesTheMethodAsBrowsersDo) {
  RedirectPair p;
  auto c = client({.redirects = RedirectPolicy::Follow});
  struct Case {
    const char* path;
    const char* method;
    const char* body;
  } cases[] = {{"/away303", "GET", ""}, {"/away307", "POST", "payload"}};
  for (const auto& k : cases) {
    Request r = Request::post_json(p.a.url(k.path), "payload");
    auto reply = c.fetch(r, 1024);
    ASSERT_TRUE(reply) << k.path << ": " << reply.error().message();
    EXPECT_EQ(p.seen_method, k.method) << k.path;
    EXPECT_EQ(p.seen_body, k.body) << k.path;
  }
}

TEST(HttpClientTest, PolicyFollowStopsAfterTenHopsAndAtOtherSchemes) {
  RedirectPair p;
  auto c = client({.redirects = RedirectPolicy::Follow});
  auto ten = c.fetch(Request::get(p.a.url("/hop/10")), 1024);
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end of hops");
  auto eleven = c.fetch(Request::get(p.a.url("/hop/11")), 1024);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(), "more than 10 redirects");
  auto ftp = c.fetch(Request::get(p.a.url("/ftp")), 1024);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().text(), "a redirect pointed to an address that is not http or https");
}

TEST(HttpClientTest, TimeLimitsBreaksAndRefusedConnectionsAreErrors) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // the connection drops after 10 of 1000 bytes
        sink.write("0123456789", 10);
        return true;
      });
    });
  });
  auto slow = client({.timeout = 300ms}).fetch(Request::get(server.url("/slow")), 1024);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::Http));

  auto broken = client().send(Request::get(server.url("/broken")), [](std::string_view) { return Status{}; });
  ASSERT_TRUE(broken) << broken.error().message();
  EXPECT_EQ(broken->head.status, 200);
  ASSERT_TRUE(broken->body_error);
  EXPECT_TRUE(broken->body_error->is(ErrorKind::Http));

  int closed_port;
  {
    LoopbackServer gone([](httplib::Server&) {});
    closed_port = gone.port();
  }
  auto refused = client().fetch(Request::get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), 1024);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Http));
}

// libcurl's own words ("Received HTTP/0.9 when not allowed") never reach the
// user: each way a server can fail a transfer has plain words that read
// after its name.
TEST(HttpClientTest, TransferFailuresAreToldInPlainWords) {
  bm::testing::RawReplyPort no_http("hello, this is not HTTP\n");
  bm::testing::RawReplyPort hangs_up("");
  bm::testing::RawReplyPort breaks_off("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  fakes::StallingServer stalls;
  fakes::TlsLoopbackServer unknown_certificate([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  });
  struct Case {
    std::string url;
    ClientOptions options;
    std::string want;
  } cases[] = {
      // Port 1 is never bound here, whatever other tests run beside.
      {"http://127.0.0.1:1/", {}, "the connection was refused; is the server running, and on that port?"},
      {no_http.url("/v1/models"), {},
       "the reply is not an HTTP answer; is something other than a web server listening there?"},
      {hangs_up.url("/"), {}, "the server closed the connection without answering"},
      {breaks_off.url("/"), {}, "the reply broke off before the end"},
      {stalls.url("/feed.xml"), {.timeout = 600s, .stall_timeout = 1s},
       "the server stopped answering; nothing came for 1 second"},
      {unknown_certificate.origin() + "/", {}, "the server's certificate could not be verified, so nothing was sent to it"},
  };
  for (const Case& c : cases) {
    auto reply = client(c.options).fetch(Request::get(c.url), 1024);
    ASSERT_FALSE(reply) << c.url;
    EXPECT_TRUE(reply.error().is(ErrorKind::Http)) << c.url;
    EXPECT_EQ(reply.error().text(), c.want) << c.url;
  }
}

TEST(HttpClientTest, CancellationEndsTheTransfer) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1000ms);
      res.set_content("late", "text/plain");
    });
  });
  auto started = std::chrono::steady_clock::now();
  auto reply = client({.cancelled = [] { return true; }}).fetch(Request::get(server.url("/slow")), 1024);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppError::cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

// A shared client has no hook of its own: each request brings one, and it
// ends that transfer alone, even while the peer holds a reply half sent.
TEST(HttpClientTest, ARequestsOwnCancelEndsAStalledReply) {
  fakes::StallingServer stalled;
  const HttpClient shared = client({.timeout = 600s});
  std::atomic<bool> stop{false};
  Request r = Request::get(stalled.url("/hang"));
  r.cancelled = [&] { return stop.load(); };
  std::string got;
  auto exchange = shared.send(r, BodySink([&](std::string_view piece) -> Status {
                                got += piece;
                                stop = true;  // the head and the first bytes are in: give up
                                return {};
                              }));
  ASSERT_TRUE(exchange) << exchange.error().message();
  EXPECT_EQ(exchange->head.status, 200);
  EXPECT_EQ(got, "{\"tex");
  ASSERT_TRUE(exchange->body_error);
  EXPECT_EQ(*exchange->body_error, AppError::cancelled());

  // Before any reply: the send itself is Cancelled. Other requests on the
  // same client are untouched.
  auto early = shared.fetch(r, 1024);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), AppError::cancelled());
  LoopbackServer fine([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  });
  auto ok = shared.fetch(Request::get(fine.url("/")), 1024);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
}

TEST(HttpClientTest, RefusedHeadersAndSchemesSendNothing) {
  std::atomic<int> hits{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("hi", "text/plain");
    });
  });
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"Authorization", "Bearer a\r\nX-Injected: 1"}, {"X-Key", "a\nb"}, {"Bad Name", "v"}, {"X", "nul\x7f"}};
  for (const auto& k : cases) {
    Request r = Request::get(server.url("/"));
    r.add_header(k.name, k.value, true);
    ASSERT_TRUE(r.invalid()) << k.name;
    EXPECT_EQ(r.invalid()->find("Bearer"), std::string::npos);  // the value is never echoed
    auto reply = client().fetch(r, 1024);
    EXPECT_FALSE(reply) << k.name;
  }
  Request tab = Request::get(server.url("/"));
  tab.add_header("X-Tab", "a\tb");
  EXPECT_FALSE(tab.invalid());
  EXPECT_TRUE(client().fetch(tab, 1024));
  EXPECT_FALSE(client().fetch(Request::get("file:///etc/passwd"), 1024));
  EXPECT_EQ(hits, 1);
}

// Names that are this machine reach the loopback server by themselves: the
// system's resolver here answers none of the spellings with a trailing dot
// (and never "localhost.."), so each success shows it was not asked; and a
// proxy named by the environment is not used for them.
TEST(HttpClientTest, LoopbackNamesConnectToThisMachineWithoutResolverOrProxy) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  });
  fakes::RecordingProxy proxy;
  fakes::ScopedVariable http_proxy("http_proxy", proxy.origin());
  for (const char* host : {"localhost.", "LocalHost.", "notes.localhost.", "localhost.."}) {
    auto reply = client({.timeout = 30s}).fetch(Request::get(fmt::format("http://{}:{}/here", host, server.port())), 1024);
    ASSERT_TRUE(reply) << host << ": " << reply.error().message();
    EXPECT_EQ(reply->status(), 200) << host;
    EXPECT_EQ(reply->body, "here") << host;
  }
  EXPECT_EQ(proxy.seen().size(), 0u);
  // Any other name still goes by the environment's proxy.
  auto other = client().fetch(Request::get("http://notes.example:81/here"), 1024);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "proxy");
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// A server on the local network reached through the user's proxy: when the
// proxy hangs up, the failure says the request went through it and how to go
// around it; with the host in no_proxy the same request goes directly (the
// user's no_proxy is honoured, not replaced by the client's own list).
TEST(HttpClientTest, AFailureThroughAProxySaysSoAndNoProxyGoesAroundIt) {
  testing::RawReplyPort hangs_up("");
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  fakes::ScopedVariable http_proxy("http_proxy", fmt::format("http://127.0.0.1:{}", hangs_up.port()));
  fakes::ScopedVariable no_proxy("no_proxy", ""), upper("NO_PROXY", ""), all("ALL_PROXY", ""), all_lower("all_proxy", "");
  // box.local stands for the server's name on the network; only a direct
  // connection is pinned to the loopback server, so the proxy never reaches it.
  const std::string url = fmt::format("http://box.local:{}/v1/models", server.port());
  ClientOptions o;
  o.resolve = {fmt::format("box.local:{}:127.0.0.1", server.port())};
  auto through = client(o).fetch(Request::get(url), 1024);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            fmt::format("network: the server closed the connection without answering — the request went through the "
                        "proxy at 127.0.0.1:{} that http_proxy names; to reach the server directly, add its host to "
                        "no_proxy",
                        hangs_up.port()));

  fakes::ScopedVariable exempt("no_proxy", "localhost,.local");
  auto direct = client(o).fetch(Request::get(url), 1024);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");

  // Without a proxy the words are the failure's own.
  testing::RawReplyPort server_hangs_up("");
  auto own = client().fetch(Request::get(server_hangs_up.url("/v1/models")), 1024);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "network: the server closed the connection without answering");
}

// Every address of the loopback ranges, in each spelling libcurl takes, is
// called directly with its key: the proxy the environment names (for plain
// http, and for everything) never sees one of them, though it is sent what
// is not this machine. "127.0.0.2." is a name to the resolver, which knows
// no such name here: its success shows it was pinned to its address.
TEST(HttpClientTest, EveryLoopbackAddressIsCalledDirectlyNeverThroughTheProxy) {
  auto serve = [](const std::string& host) {
    return std::make_unique<LoopbackServer>(
        [host](httplib::Server& s) {
          s.Get("/here", [host](const httplib::Request& req, httplib::Response& res) {
            res.set_content(host + " " + req.get_header_value("authorization"), "text/plain");
          });
        },
        host);
  };
  auto one = serve("127.0.0.1"), two = serve("127.0.0.2"), last = serve("127.255.255.254"), six = serve("::1");
  fakes::RecordingProxy proxy;
  fakes::ScopedVariable http_proxy("http_proxy", proxy.origin());
  fakes::ScopedVariable all_proxy("ALL_PROXY", proxy.origin());
  struct Case {
    std::string host;
    const LoopbackServer* server;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", two.get()},
      {"127.0.0.2.", two.get()},
      {"0x7f000002", two.get()},
      {"2130706434", two.get()},
      {"0177.0.0.2", two.get()},
      {"127.0.2", two.get()},
      {"127.255.255.254", last.get()},
      {"2147483646", last.get()},
      {"127.1", one.get()},
      {"0x7f.1", one.get()},
      {"[::ffff:127.0.0.1]", one.get()},
      {"[::FFFF:7F00:1]", one.get()},
      {"[0:0:0:0:0:ffff:7f00:1]", one.get()},
      {"[::1]", six.get()},
      {"[0:0::1]", six.get()},
  };
  const std::map<const LoopbackServer*, std::string> name = {
      {one.get(), "127.0.0.1"}, {two.get(), "127.0.0.2"}, {last.get(), "127.255.255.254"}, {six.get(), "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Request req = Request::get(fmt::format("http://{}:{}/here", c.host, c.server->port()));
    req.add_header("authorization", "Bearer sk-local", true);
    auto reply = client({.timeout = 30s}).fetch(req, 1024);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->body, name.at(c.server) + " Bearer sk-local");
  }
  EXPECT_EQ(proxy.seen().size(), 0u);
  // Beside them, an address outside the ranges goes by the proxy as before.
  auto outside = client().fetch(Request::get("http://128.0.0.1:81/here"), 1024);
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(outside->body, "proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, "http://128.0.0.1:81/here");
}

TEST(HttpClientTest, MultipartReadsFilePartsWhileSending) {
  std::string got_file, got_name, got_field;
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
      got_file = req.get_file_value("file").content;
      got_name = req.get_file_value("file").filename;
      got_field = req.get_file_value("model").content;
      res.set_content("ok", "text/plain");
    });
  });
  auto dir = std::filesystem::temp_directory_path() / ("bm-net-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string audio(50'000, '\x01');
  std::ofstream(dir / "clip.wav", std::ios::binary) << audio;
  Request r;
  r.method = "POST";
  r.url = server.url("/up");
  r.form.push_back({.name = "model", .data = "tiny"});
  r.form.push_back({.name = "file", .file = dir / "clip.wav", .filename = "clip.wav", .content_type = "audio/wav"});
  auto reply = client().fetch(r, 1024);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(got_field, "tiny");
  EXPECT_EQ(got_name, "clip.wav");
  EXPECT_EQ(got_file, audio);
}

TEST(HttpClientTest, OriginsAndRelativeAddresses) {
  EXPECT_EQ(url_origin("http://Example.com/a"), "http://example.com:80");
  EXPECT_EQ(url_origin("https://example.com:443/x?q"), "https://example.com:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(url_origin("http://[::1]:9/"), "http://[::1]:9");
  EXPECT_EQ(url_origin("not a url"), std::nullopt);
  EXPECT_EQ(resolve_url("http://h:1/a/b", "../c"), "http://h:1/c");
  EXPECT_EQ(resolve_url("http://h:1/a/b", "https://o/x"), "https://o/x");
  EXPECT_EQ(resolve_url("http://h:1/a/b", ""), std::nullopt);
}

TEST(HttpClientTest, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("a/b c~é-._"), "a%2Fb%20c~%C3%A9-._");
  // An empty view encodes to nothing, whatever bytes follow it in memory.
  const std::string backing = "abc";
  EXPECT_EQ(percent_encode(std::string_view(backing).substr(0, 0)), "");
  EXPECT_EQ(percent_encode(std::string_view(backing.data() + 1, 0)), "");
}

}  // namespace
}  // namespace bm::net
