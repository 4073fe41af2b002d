// Sign-in windows in a real WebKit view under Xvfb, on https pages served on
// 127.0.0.1 under a certificate the test makes (trusted by the probe's web
// context only): the page script runs in the top frame in a world of its own,
// every navigation is put to the opener's handler, the close notice comes
// once per request, and the Plaud, HiNotes and inq sign-ins each receive a
// hand-over end to end.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/fakes/tls_loopback_server.h"
#include "tests/shell/desktop_session.h"

#ifdef BM_HAVE_PROBE

namespace bm::shell::testing {
namespace {

bool is_navigation_to(const Json& j, const std::string& prefix) {
  return j.contains("navigation") && j["navigation"].get<std::string>().starts_with(prefix);
}

std::vector<Json> lines_where(const Probe& probe, const std::function<bool(const Json&)>& want) {
  std::vector<Json> out;
  for (const auto& line : probe.lines())
    if (want(line)) out.push_back(line);
  return out;
}

// Asks the shell until the window is gone (a sign-in closes its window on
// its own thread after it has answered); false when it stays open.
bool window_goes_away(Probe& probe, const std::string& label) {
  static int asked = 0;
  for (int i = 0; i < 50; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    const int ask = ++asked;
    probe.order(Json{{"op", "has"}, {"label", label}, {"ask", ask}});
    auto answer = probe.wait_for([ask](const Json& j) { return j.contains("has") && j.value("ask", -1) == ask; });
    if (!answer) return false;
    if (!(*answer)["open"].get<bool>()) return true;
  }
  return false;
}

TEST(SignInWindowTest, ScriptRunsApartFromThePageAndEveryNavigationIsAsked) {
  fakes::TlsLoopbackServer server([](httplib::Server& s) {
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>remote</title>
<script>window.pageSecret = "page";</script>
<iframe src="/frame"></iframe>
<script>
setTimeout(() => {
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindlemoor;
  location.href = "https://report.invalid/page?scriptVar=" + typeof window.scriptVar + "&bridge=" + typeof bridge;
}, 2500);
</script>)",
                      "text/html");
    });
    s.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><p>frame</p>", "text/html");
    });
  });
  const std::string page = server.origin() + "/page";
  // Reports itself from whichever frame it runs in, after the page's own
  // script has set its variable.
  const std::string script = R"(window.scriptVar = 1;
setTimeout(() => { location.href = "https://report.invalid/script?pageSecret=" + typeof window.pageSecret +
  "&top=" + (window.top === window); }, 800);)";

  DesktopSession x;
  Probe probe(x, {"--trust", "127.0.0.1=" + server.ca_file().string()});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("setup"); }));
  probe.order(Json{{"op", "open"}, {"label", "signin"}, {"url", page}, {"tag", 1}, {"script", script},
                   {"world", "bm-test-world"}, {"deny", Json::array({"https://report.invalid/"})}});

  auto from_script = probe.wait_for([](const Json& j) { return is_navigation_to(j, "https://report.invalid/script"); });
  ASSERT_TRUE(from_script) << json_text(Json(probe.lines()));
  EXPECT_EQ((*from_script)["navigation"], "https://report.invalid/script?pageSecret=undefined&top=true");
  EXPECT_EQ((*from_script)["current"], page);
  EXPECT_EQ((*from_script)["allowed"], false);
  auto from_page = probe.wait_for([](const Json& j) { return is_navigation_to(j, "https://report.invalid/page"); });
  ASSERT_TRUE(from_page) << json_text(Json(probe.lines()));
  EXPECT_EQ((*from_page)["navigation"], "https://report.invalid/page?scriptVar=undefined&bridge=undefined")
      << "the page sees neither the script's variables nor a command bridge";
  EXPECT_EQ((*from_page)["current"], page) << "a refused navigation leaves the page where it was";

  // The page's own load and its frame's were asked too, and allowed; the
  // script never ran inside the frame.
  EXPECT_EQ(lines_where(probe, [&](const Json& j) { return is_navigation_to(j, page) && j["allowed"] == true; }).size(), 1u);
  EXPECT_EQ(lines_where(probe, [&](const Json& j) { return is_navigation_to(j, server.origin() + "/frame"); }).size(), 1u);
  EXPECT_TRUE(lines_where(probe, [](const Json& j) { return is_navigation_to(j, "https://report.invalid/script?pageSecret=undefined&top=false"); }).empty());

  // A second request for an open label opens nothing and hears so at once;
  // closing the window notifies the first request, once.
  probe.order(Json{{"op", "open"}, {"label", "signin"}, {"url", page}, {"tag", 2}});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.value("closed", "") == "signin" && j.value("tag", 0) == 2; }));
  EXPECT_TRUE(lines_where(probe, [](const Json& j) { return j.value("tag", 0) == 1 && j.contains("closed"); }).empty());
  probe.order(Json{{"op", "close"}, {"label", "signin"}});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.value("closed", "") == "signin" && j.value("tag", 0) == 1; }));
  probe.order(Json{{"op", "close"}, {"label", "signin"}});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("closing") && j.value("ok", false); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_where(probe, [](const Json& j) { return j.contains("closed"); }).size(), 2u);
}

TEST(SignInWindowTest, PlaudSignInTakesOnlyTheHandOverWithTheNonce) {
  // A token that expires in 2100, for user "u1".
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDAsInN1YiI6InUxIn0.c2lnbmVk";
  fakes::TlsLoopbackServer server([&](httplib::Server& s) {
    // The page first plants a hand-over of its own, then signs in.
    s.Get("/login", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>Plaud</title><script>
location.replace("https://handover.test.invalid/plaud/token/eyJplanted.eyJplanted.planted");
setTimeout(() => localStorage.setItem("pld_tokenstr", JSON.stringify(")" + token + R"(")), 1500);
</script>)",
                      "text/html");
    });
    s.Get("/wait", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Plaud</title><p>waiting</p>", "text/html");
    });
  });
  DesktopSession x;
  Probe probe(x, {"--trust", "127.0.0.1=" + server.ca_file().string()});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("setup"); }));
  auto login = [&](int tag, const std::string& path) {
    probe.order(Json{{"op", "plaud-login"}, {"tag", tag}, {"data", (x.home() / ("data" + std::to_string(tag))).string()},
                     {"origins", Json::array({server.origin()})}, {"signIn", server.origin() + path},
                     {"handover", "handover.test.invalid"}});
  };
  auto outcome = [&](int tag) {
    return probe.wait_for([tag](const Json& j) { return j.value("plaud", -1) == tag; });
  };

  // Closing the window before signing in answers null; a second call while
  // it is open only focuses it and answers null at once.
  login(1, "/wait");
  ASSERT_TRUE(probe.wait_for([&](const Json& j) { return is_navigation_to(j, server.origin() + "/wait"); }));
  login(2, "/wait");
  auto second = outcome(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(json_text(*second), R"({"plaud":2,"answer":null,"error":null,"token":null,"enabled":false})");
  EXPECT_TRUE(lines_where(probe, [](const Json& j) { return j.value("plaud", -1) == 1; }).empty());
  probe.order(Json{{"op", "close"}, {"label", "plaud-login"}});
  auto first = outcome(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(json_text(*first), R"({"plaud":1,"answer":null,"error":null,"token":null,"enabled":false})");

  login(3, "/login");
  auto signed_in = outcome(3);
  ASSERT_TRUE(signed_in) << json_text(Json(probe.lines()));
  EXPECT_EQ((*signed_in)["answer"], nullptr);
  EXPECT_EQ((*signed_in)["error"], nullptr);
  EXPECT_EQ((*signed_in)["token"], token) << "the planted token was not taken";
  EXPECT_EQ((*signed_in)["enabled"], true);
  auto planted = lines_where(probe, [](const Json& j) { return is_navigation_to(j, "https://handover.test.invalid/plaud/token/eyJplanted"); });
  ASSERT_EQ(planted.size(), 1u) << "the page's own hand-over reached the handler";
  EXPECT_EQ(planted[0]["allowed"], false);
  // The probe prints a navigation once its handler has decided, so the
  // hand-over's line may come after the outcome printed by the sign-in thread.
  const std::string handover = "https://handover.test.invalid/plaud/token/" + token + "?n=";
  ASSERT_TRUE(probe.wait_for([&](const Json& j) { return is_navigation_to(j, handover); }));
  auto handed = lines_where(probe, [&](const Json& j) { return is_navigation_to(j, handover); });
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]["current"], server.origin() + "/login");
  // The sign-in closed its window after the hand-over.
  EXPECT_TRUE(window_goes_away(probe, "plaud-login"));
}

TEST(SignInWindowTest, HiNotesSignInChecksAndKeepsOnlyTheTokenHandedOverWithTheNonce) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmVk-_=";
  std::mutex mu;
  std::vector<std::string> checked;  // the tokens the service was asked with
  fakes::TlsLoopbackServer server([&](httplib::Server& s) {
    // The page first plants a hand-over of its own, then signs in.
    s.Get("/login", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>HiNotes</title><script>
location.replace("https://hinotes-handover.test.invalid/hinotes/#planted-token-0123456789");
setTimeout(() => localStorage.setItem("accessToken", ")" + token + R"("), 1500);
</script>)",
                      "text/html");
    });
    s.Get("/quiet/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>HiNotes</title><p>waiting</p>", "text/html");
    });
    // Pages of the service outside any sign-in: one keeps a token as an
    // earlier session would have, one reads back what is kept.
    s.Get("/earlier", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><script>
localStorage.setItem("accessToken", "stale-token-0123456789");
location.href = "https://report.invalid/kept";
</script>)",
                      "text/html");
    });
    s.Get("/peek", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><script>
location.href = "https://report.invalid/peek?" + localStorage.getItem("accessToken");
</script>)",
                      "text/html");
    });
    s.Get("/v1/note/recording/list", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      checked.push_back(req.get_header_value("accesstoken"));
      res.set_content(R"({"error":0,"data":{"content":[],"last":true,"number":0}})", "application/json");
    });
  });
  DesktopSession x;
  Probe probe(x, {"--trust", "127.0.0.1=" + server.ca_file().string()});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("setup"); }));
  auto login = [&](int tag, const std::string& base) {
    probe.order(Json{{"op", "hinotes-login"}, {"tag", tag}, {"data", (x.home() / ("data" + std::to_string(tag))).string()},
                     {"base", base}, {"handover", "hinotes-handover.test.invalid"}, {"ca", server.ca_file().string()}});
  };
  auto outcome = [&](int tag) {
    return probe.wait_for([tag](const Json& j) { return j.value("hinotes", -1) == tag; });
  };

  // A second call while the window is open fails at once; closing the window
  // before signing in answers the first call with null.
  login(1, server.origin() + "/quiet");
  ASSERT_TRUE(probe.wait_for([&](const Json& j) { return is_navigation_to(j, server.origin() + "/quiet/login"); }));
  login(2, server.origin());
  auto second = outcome(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(json_text(*second),
            R"({"hinotes":2,"answer":null,"error":"Finish signing in in the HiNotes window already open.","token":null,"enabled":false})");
  EXPECT_TRUE(lines_where(probe, [](const Json& j) { return j.value("hinotes", -1) == 1; }).empty());
  probe.order(Json{{"op", "close"}, {"label", "hinotes-login"}});
  auto first = outcome(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(json_text(*first), R"({"hinotes":1,"answer":null,"error":null,"token":null,"enabled":false})");

  // A token left from an earlier session, in storage every window shares.
  auto visit = [&](const std::string& label, const std::string& path, const std::string& report) {
    probe.order(Json{{"op", "open"}, {"label", label}, {"url", server.origin() + path}, {"tag", 9},
                     {"deny", Json::array({"https://report.invalid/"})}});
    bool seen = probe.wait_for([&](const Json& j) { return is_navigation_to(j, report); }).has_value();
    probe.order(Json{{"op", "close"}, {"label", label}});
    return seen;
  };
  ASSERT_TRUE(visit("earlier", "/earlier", "https://report.invalid/kept"));
  ASSERT_TRUE(visit("peek", "/peek", "https://report.invalid/peek?stale-token-0123456789"));

  login(3, server.origin());
  auto signed_in = outcome(3);
  ASSERT_TRUE(signed_in) << json_text(Json(probe.lines()));
  EXPECT_EQ((*signed_in)["error"], nullptr);
  EXPECT_EQ((*signed_in)["token"], token) << "neither the stale nor the planted token was taken";
  EXPECT_EQ((*signed_in)["enabled"], true);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(checked, std::vector<std::string>{token}) << "checked with the service before it was kept";
  }
  auto planted = lines_where(probe, [](const Json& j) { return is_navigation_to(j, "https://hinotes-handover.test.invalid/hinotes/#planted"); });
  ASSERT_EQ(planted.size(), 1u) << "the page's own hand-over reached the handler";
  EXPECT_EQ(planted[0]["allowed"], false);
  // The navigation line is printed after the handler decided, maybe after the outcome.
  const std::string handover = "https://hinotes-handover.test.invalid/hinotes/?n=";
  ASSERT_TRUE(probe.wait_for([&](const Json& j) { return is_navigation_to(j, handover); }));
  auto handed = lines_where(probe, [&](const Json& j) { return is_navigation_to(j, handover); });
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0]["navigation"].get<std::string>().ends_with("#" + token));
  EXPECT_EQ(handed[0]["current"], server.origin() + "/login");
  EXPECT_EQ(handed[0]["allowed"], false);
  EXPECT_TRUE(window_goes_away(probe, "hinotes-login"));
}

TEST(SignInWindowTest, InqSignInTakesTheWebAppsTokensThroughTheHandOff) {
  // An id token of the test's issuer for user "u1" that expires in 2100.
  const std::string id_token =
      "eyJhbGciOiJSUzI1NiIsImtpZCI6InRlc3QifQ."
      "eyJhdWQiOiJxM3c4emsybTVydDd5eDFucDRoYzl2ZDZmaiIsImV4cCI6NDEwMjQ0NDgwMCwiaXNzIjoiaHR0cHM6Ly9pZHAuaW5xLnRlc3QvcG9vbCIsInN1YiI6InUxIiwidG9rZW5fdXNlIjoiaWQifQ."
      "c2lnbmVk";
  const std::string issuer = "https://idp.inq.test/pool";
  std::mutex mu;
  std::vector<std::string> authorized;  // what the data service was asked with
  fakes::TlsLoopbackServer server([&](httplib::Server& s) {
    // The web app first plants a hand-off of its own, then signs in the way
    // its identity library keeps a session.
    s.Get("/app/", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>inq</title><script>
location.replace("https://inq-handoff.test.invalid/inq/#" + encodeURIComponent(JSON.stringify({idToken: "planted"})));
setTimeout(() => {
  const p = "CognitoIdentityServiceProvider.q3w8zk2m5rt7yx1np4hc9vd6fj.";
  localStorage.setItem(p + "LastAuthUser", "u1");
  localStorage.setItem(p + "u1.idToken", ")" + id_token + R"(");
  localStorage.setItem(p + "u1.refreshToken", "refresh-1");
}, 1500);
</script>)",
                      "text/html");
    });
    s.Get("/quiet/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>inq</title><p>waiting</p>", "text/html");
    });
    s.Get("/inq/notebooks", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      authorized.push_back(req.get_header_value("Authorization"));
      res.set_content(R"({"items":[]})", "application/json");
    });
  });
  DesktopSession x;
  Probe probe(x, {"--trust", "127.0.0.1=" + server.ca_file().string()});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("setup"); }));
  auto login = [&](int tag, const std::string& web_app) {
    probe.order(Json{{"op", "inq-login"}, {"tag", tag}, {"data", (x.home() / ("data" + std::to_string(tag))).string()},
                     {"webApp", web_app}, {"dataService", server.origin() + "/inq"}, {"issuer", issuer},
                     {"identityProvider", server.origin() + "/cognito/"}, {"handover", "inq-handoff.test.invalid"},
                     {"ca", server.ca_file().string()}});
  };
  auto outcome = [&](int tag) {
    return probe.wait_for([tag](const Json& j) { return j.value("inq", -1) == tag; });
  };

  login(1, server.origin() + "/quiet/");
  ASSERT_TRUE(probe.wait_for([&](const Json& j) { return is_navigation_to(j, server.origin() + "/quiet/"); }));
  login(2, server.origin() + "/app/");
  auto second = outcome(2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["error"], "Finish signing in in the inq window already open.");
  probe.order(Json{{"op", "close"}, {"label", "inq-login"}});
  auto first = outcome(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(json_text(*first), R"({"inq":1,"answer":null,"error":null,"token":null,"enabled":false})");

  login(3, server.origin() + "/app/");
  auto signed_in = outcome(3);
  ASSERT_TRUE(signed_in) << json_text(Json(probe.lines()));
  EXPECT_EQ((*signed_in)["error"], nullptr);
  EXPECT_EQ((*signed_in)["token"], R"({"idToken":")" + id_token + R"(","refreshToken":"refresh-1"})")
      << "the planted hand-off was not taken";
  EXPECT_EQ((*signed_in)["enabled"], true);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(authorized, std::vector<std::string>{id_token}) << "proved with the data service before it was kept";
  }
  auto planted = lines_where(probe, [](const Json& j) { return is_navigation_to(j, "https://inq-handoff.test.invalid/inq/#"); });
  ASSERT_EQ(planted.size(), 1u) << "the page's own hand-off reached the handler";
  EXPECT_EQ(planted[0]["allowed"], false);
  const std::string handoff = "https://inq-handoff.test.invalid/inq/?n=";
  ASSERT_TRUE(probe.wait_for([&](const Json& j) { return is_navigation_to(j, handoff); }));
  auto handed = lines_where(probe, [&](const Json& j) { return is_navigation_to(j, handoff); });
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]["current"], server.origin() + "/app/");
  EXPECT_EQ(handed[0]["allowed"], false);
  EXPECT_TRUE(window_goes_away(probe, "inq-login"));
}

}  // namespace
}  // namespace bm::shell::testing

#endif
