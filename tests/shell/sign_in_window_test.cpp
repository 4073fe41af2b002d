// Sign-in windows in a real WebKit view under Xvfb, on https pages served on
// 127.0.0.1 under a certificate the test makes (trusted by the probe's web
// context only): the page script runs in the top frame in a world of its own,
// every navigation is put to the opener's handler, and the close notice comes
// once per request.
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

}  // namespace
}  // namespace bm::shell::testing

#endif
