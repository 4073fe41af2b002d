// Sign-in windows in a real WebKit view under Xvfb, on https pages served on
// 127.0.0.1 under a certificate the test makes (trusted by the probe's web
// context only): the page script runs in the top frame in a world of its own,
// every navigation is put to the opener's handler, the close notice comes
// once per request, and the Plaud sign-in receives a hand-over end to end.
#include <gtest/gtest.h>

#include <thread>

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
  bool open = true;
  for (int i = 0; i < 50 && open; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    probe.order(Json{{"op", "has"}, {"label", "plaud-login"}, {"ask", i}});
    auto answer = probe.wait_for([i](const Json& j) { return j.contains("has") && j.value("ask", -1) == i; });
    ASSERT_TRUE(answer);
    open = (*answer)["open"].get<bool>();
  }
  EXPECT_FALSE(open);
}

}  // namespace
}  // namespace bm::shell::testing

#endif
