// The desktop shell in real windows: a private Xvfb and session bus, the probe
// program as a child process, pages that exercise the bridge from inside.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/fakes/loopback_server.h"
#include "tests/shell/desktop_session.h"

#ifdef BM_HAVE_PROBE

namespace bm::shell::testing {
namespace {

std::string ocr(const fs::path& png) {
  ChildSpec spec{BM_BIN_DIR "/bm-ocr", {png.string()}};
  spec.env = {{"OMP_THREAD_LIMIT", "1"}};
  spec.stdin_mode = ChildStream::Null;
  auto out = run_child(spec, "", ChildLimits{60s});
  return out ? out->stdout_text : std::string();
}

// The X window id of the window with this exact title, or "".
std::string window_id(const DesktopSession& x, const std::string& title) {
  std::string out = x.tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
  return out.substr(0, out.find('\n'));
}

// Waits for the visible main window and checks its size ("1320x860") and its
// minimum size; its X id, or "" when none appeared.
std::string expect_main_window(const DesktopSession& x, const std::string& size) {
  std::string id;
  for (int i = 0; i < 50 && id.empty(); ++i) {
    id = window_id(x, "Brindlemoor");
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  if (id.empty()) {
    ADD_FAILURE() << "no visible window titled Brindlemoor";
    return id;
  }
  std::string geometry = x.tool("/usr/bin/xdotool", {"getwindowgeometry", id});
  EXPECT_NE(geometry.find("Geometry: " + size), std::string::npos) << geometry;
  EXPECT_TRUE(fs::exists("/usr/bin/xprop")) << "xprop (x11-utils) is needed to read the size hints";
  std::string hints = x.tool("/usr/bin/xprop", {"-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 880 by 560"), std::string::npos) << hints;
  return id;
}

TEST(DesktopShellTest, MainWindowShowsTheAnswerFromTheCore) {
  DesktopSession x;
  Probe probe(x, {"--answer", "Kitchen Recorder"});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("setup"); }));
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.value("command", "") == "sources_list"; }));

  ASSERT_FALSE(expect_main_window(x, "1320x860").empty());

  // The page shows the answer once it has rendered it; look until it does.
  fs::path shot = x.home() / "shot.png";
  std::string text;
  for (int attempt = 0; attempt < 20 && text.find("Kitchen Recorder") == std::string::npos; ++attempt) {
    if (attempt) std::this_thread::sleep_for(250ms);
    x.tool("/usr/bin/import", {"-window", "root", shot.string()});
    text = ocr(shot);
  }
  EXPECT_NE(text.find("1 source: Kitchen Recorder"), std::string::npos) << text;
}

// On a screen smaller than the window's default size the window opens at
// the size of the screen, its minimum size as before.
TEST(DesktopShellTest, MainWindowFitsASmallScreen) {
  DesktopSession x("1280x800x24");
  Probe probe(x, {"--answer", "Kitchen Recorder"});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("setup"); }));
  EXPECT_FALSE(expect_main_window(x, "1280x800").empty());
}

TEST(DesktopShellTest, BridgeCarriesCommandsErrorsBytesAndChannels) {
  DesktopSession x;
  Probe probe(x, {"--pages", "test"});
  auto answer = probe.report("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_text(*answer), R"({"ok":[{"name":"Probe Source"}]})");
  // The page's own style sheet applies (served with its type and the policy).
  EXPECT_EQ(json_text(*probe.report("style")), R"x("rgb(1, 2, 3)")x");
  EXPECT_EQ(json_text(*probe.report("unknown")), R"({"error":"Command no_such_command not found"})");
  EXPECT_EQ(json_text(*probe.report("failure")), R"({"error":"database: disk I/O error"})");
  EXPECT_EQ(json_text(*probe.report("bytes")), R"({"ok":5})");
  EXPECT_EQ(json_text(*probe.report("channel")),
            R"({"answer":{"ok":"streamed"},"messages":[{"seq":0},{"seq":1},{"seq":2}]})");
  EXPECT_EQ(json_text(*probe.report("cap")), R"({"error":"request too large: more than 16777216 bytes"})");
  // The repeated key reaches the command as its argument's fault.
  EXPECT_EQ(json_text(*probe.report("repeated")), R"({"ok":{"filter":"duplicate field `kinds`"}})");
}

TEST(DesktopShellTest, AssetSchemeServesOnlyTheAllowedFolder) {
  DesktopSession x;
  fs::path media = x.home() / "media";
  fs::create_directories(media / "ab");
  std::ofstream(media / "ab" / "inside.txt") << "inside-text";
  std::ofstream(x.home() / "outside.txt") << "outside-text";
  fs::create_symlink(x.home() / "outside.txt", media / "escape.txt");

  Json cfg = Json::object();
  cfg["assets"] = Json{{"inside", (media / "ab" / "inside.txt").string()},
                       {"outside", (x.home() / "outside.txt").string()},
                       {"symlink", (media / "escape.txt").string()},
                       {"missing", (media / "nothing.txt").string()}};
  // Sent as written: the page scheme does not fold encoded dots itself.
  cfg["raw"] = Json{{"encodedDots", (media / "%2e%2e" / "outside.txt").string()},
                    {"encodedSlash", (media.string() + "%2f..%2foutside.txt")}};
  Probe probe(x, {"--pages", "test", "--asset-root", media.string(), "--page-config", json_text(cfg)});
  auto assets = probe.report("assets");
  ASSERT_TRUE(assets);
  EXPECT_EQ(json_text((*assets)["inside"]), R"({"status":200,"text":"inside-text"})");
  for (const char* refused : {"outside", "symlink", "encodedDots", "encodedSlash"})
    EXPECT_EQ((*assets)[refused].value("status", 0), 403) << refused << " " << json_text(*assets);
  EXPECT_EQ((*assets)["missing"].value("status", 0), 404) << json_text(*assets);
}

TEST(DesktopShellTest, PagesReachNoNetworkAddress) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("network", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });

  DesktopSession x;
  Json cfg{{"cspUrl", "http://127.0.0.1:" + std::to_string(port)}};
  Probe probe(x, {"--pages", "test", "--page-config", json_text(cfg)});
  auto csp = probe.report("csp");
  fakes::stop_and_join(server, serve);
  ASSERT_TRUE(csp);
  EXPECT_TRUE((*csp)["fetch"].contains("failed")) << json_text(*csp);
  EXPECT_EQ((*csp)["image"], "refused");
  EXPECT_EQ(hits.load(), 0);
}

TEST(DesktopShellTest, PermissionSetsDifferByWindowAndEventsReachEveryWindow) {
  DesktopSession x;
  Probe probe(x, {"--pages", "test"});
  auto main_perms = probe.report("permissions");
  ASSERT_TRUE(main_perms);
  EXPECT_TRUE((*main_perms)["show"].contains("ok"));
  EXPECT_TRUE((*main_perms)["focus"].contains("ok"));
  EXPECT_TRUE((*main_perms)["html"].contains("ok"));
  EXPECT_EQ((*main_perms)["shortcut"]["error"],
            "operation global-shortcut:register is not allowed for the window main");
  ASSERT_TRUE(probe.report("ready"));

  probe.order(Json{{"op", "open"}, {"label", "queue"}, {"url", "index.html?queue=1"}});
  auto queue_perms = probe.report("permissions", "queue");
  ASSERT_TRUE(queue_perms);
  EXPECT_TRUE((*queue_perms)["show"].contains("ok"));
  EXPECT_EQ((*queue_perms)["focus"]["error"], "operation window:set-focus is not allowed for the window queue");
  EXPECT_EQ((*queue_perms)["html"]["error"],
            "operation clipboard:write-html is not allowed for the window queue");
  ASSERT_TRUE(probe.report("ready", "queue"));

  probe.order(Json{{"op", "emit"}, {"event", "archive-changed"}, {"target", nullptr}, {"payload", nullptr}});
  for (const char* window : {"main", "queue"}) {
    auto event = probe.report("event", window);
    ASSERT_TRUE(event) << window;
    EXPECT_EQ(json_text(*event), R"({"event":"archive-changed","payload":null})");
  }
}

TEST(DesktopShellTest, PrintOpensTheSheetAndAnswersWithoutWaitingForTheUser) {
  DesktopSession x;
  Probe probe(x, {"--pages", "test"});
  ASSERT_TRUE(probe.report("ready"));
  probe.order(Json{{"op", "print"}, {"label", "main"}});
  auto printed = probe.wait_for([](const Json& j) { return j.contains("printed"); });
  ASSERT_TRUE(printed);
  EXPECT_TRUE((*printed)["error"].is_null()) << json_text(*printed);
  // The answer came while the sheet is still open: nobody has closed it.
  std::string sheet;
  for (int i = 0; i < 50 && sheet.empty(); ++i) {
    sheet = window_id(x, "Print");
    if (sheet.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(sheet.empty()) << "the print sheet is a window of its own";

  // A window that does not exist is refused, the sheet still open.
  probe.order(Json{{"op", "print"}, {"label", "nowhere"}});
  auto refused = probe.wait_for(
      [](const Json& j) { return j.value("printed", "") == "nowhere"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "there is no window to print");
}

TEST(DesktopShellTest, SecondLaunchForwardsItsLinkAndExits) {
  DesktopSession x;
  Probe first(x, {"--pages", "test"});
  ASSERT_TRUE(first.report("ready"));
  ASSERT_FALSE(window_id(x, "Brindlemoor").empty());
  first.order(Json{{"op", "hide"}, {"label", "main"}});
  ASSERT_TRUE(first.wait_for([](const Json& j) { return j.contains("hidden"); }));
  for (int i = 0; i < 50 && !window_id(x, "Brindlemoor").empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(window_id(x, "Brindlemoor").empty()) << "main did not hide";

  Probe second(x, {"--pages", "test", "brindlemoor://note/42"});
  auto exit = second.process().wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  second.wait_for([](const Json&) { return false; }, 1s);
  EXPECT_FALSE(second.saw_setup()) << "the second launch ran its setup";

  auto link = first.report("deep-link");
  ASSERT_TRUE(link);
  EXPECT_EQ(json_text(*link), R"(["brindlemoor://note/42"])");
  // The running copy brought its window back.
  std::string id;
  for (int i = 0; i < 50 && id.empty(); ++i) {
    id = window_id(x, "Brindlemoor");
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(id.empty()) << "main was not shown again";
  // The first copy is still there and still answers.
  first.order(Json{{"op", "emit"}, {"event", "archive-changed"}, {"target", "main"}, {"payload", nullptr}});
  EXPECT_TRUE(first.report("event"));
}

TEST(DesktopShellTest, FirstLaunchKeepsTheAddressThatOpenedIt) {
  DesktopSession x;
  Probe probe(x, {"--pages", "test", "brindlemoor://note/7"});
  auto current = probe.report("current-link");
  ASSERT_TRUE(current);
  EXPECT_EQ(json_text(*current), R"({"ok":["brindlemoor://note/7"]})");
  // The page may ask the system to open only what a link may open.
  auto opener = probe.report("opener");
  ASSERT_TRUE(opener);
  for (const char* refused : {"file", "smb"})
    EXPECT_EQ((*opener)[refused]["error"], "only http, https, mailto and tel addresses can be opened")
        << json_text(*opener);
}

TEST(DesktopShellTest, SeparateDataHomesRunSideBySide) {
  DesktopSession x;
  fs::path a = x.home() / "a", b = x.home() / "b";
  Probe first(x, {"--pages", "test"}, a.string());
  ASSERT_TRUE(first.report("ready"));
  Probe second(x, {"--pages", "test"}, b.string());
  ASSERT_TRUE(second.report("ready"));
  EXPECT_TRUE(first.saw_setup());
  EXPECT_TRUE(second.saw_setup());
}

TEST(DesktopShellTest, FailedSetupEndsWithStatus101) {
  DesktopSession x;
  Probe probe(x, {"--fail-setup", "archive could not be opened"});
  auto exit = probe.process().wait(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 101);
  (void)probe.process().drain(5s);
  EXPECT_NE(probe.process().stderr_text().find("Failed to setup app: archive could not be opened"),
            std::string::npos)
      << probe.process().stderr_text();
}

TEST(DesktopShellTest, GlobalShortcutFiresAndIsRefusedWhenTaken) {
  DesktopSession x;
  Probe first(x, {"--pages", "test"}, (x.home() / "a").string());
  ASSERT_TRUE(first.wait_for([](const Json& j) { return j.contains("setup"); }));
  first.order(Json{{"op", "shortcut"}, {"accelerator", "CommandOrControl+Shift+Space"}});
  auto registered = first.wait_for([](const Json& j) { return j.contains("shortcut"); });
  ASSERT_TRUE(registered);
  EXPECT_TRUE((*registered)["error"].is_null()) << json_text(*registered);

  // The grab is in place once registered. A synthetic key press was once seen
  // not to arrive on a loaded machine (the whole suite beside busy loops), so
  // the keys are pressed again, a few times at most, until one is reported.
  bool pressed = false;
  for (int attempt = 0; attempt < 4 && !pressed; ++attempt) {
    x.tool("/usr/bin/xdotool", {"key", "ctrl+shift+space"});
    pressed = first.wait_for([](const Json& j) { return j.contains("shortcut-pressed"); }, 10s).has_value();
  }
  EXPECT_TRUE(pressed);

  // Another program (a copy with its own data) cannot take the same keys.
  Probe second(x, {"--pages", "test"}, (x.home() / "b").string());
  ASSERT_TRUE(second.wait_for([](const Json& j) { return j.contains("setup"); }));
  second.order(Json{{"op", "shortcut"}, {"accelerator", "Ctrl+Shift+Space"}});
  auto taken = second.wait_for([](const Json& j) { return j.contains("shortcut"); });
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["error"], "the keys are taken");
  second.order(Json{{"op", "shortcut"}, {"accelerator", "Ctrl+Shift+Nonsense"}});
  auto bad = second.wait_for([](const Json& j) {
    return j.value("shortcut", "") == "Ctrl+Shift+Nonsense";
  });
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["error"], "\"Nonsense\" is not a key");
}

TEST(DesktopShellTest, LibraryMessagesGoThroughTheProgramsLogFilter) {
  DesktopSession x;
  Probe probe(x, {"--glib-messages"});
  ASSERT_TRUE(probe.wait_for([](const Json& j) { return j.contains("setup"); }));
  probe.process().kill(SIGTERM);
  (void)probe.process().drain(10s);
  const std::string& err = probe.process().stderr_text();
  // Default filter: other targets at warn and above only.
  EXPECT_NE(err.find("WARN gtk: Gtk: probe warning 1"), std::string::npos) << err;
  EXPECT_EQ(err.find("probe info 2"), std::string::npos) << err;
  EXPECT_EQ(err.find("probe message 3"), std::string::npos) << err;
}

}  // namespace
}  // namespace bm::shell::testing

#endif
