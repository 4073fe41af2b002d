// Quick Add on a real X display: the program registers its shortcut with the
// X server at launch; a second copy finds the keys held and says so; a
// change to keys that are held, or to a text that is no shortcut, is refused
// and the previous shortcut still opens the capture window; opening the
// window twice makes one.
#include <gtest/gtest.h>

#include <thread>

#include "tests/shell/desktop_session.h"

#ifdef BM_HAVE_DESKTOP_SHELL

namespace bm::app {
namespace {

using shell::testing::DesktopSession;
using namespace std::chrono_literals;

// The desktop program with requests on stdin (the test driver).
class Driven {
 public:
  Driven(const DesktopSession& x, const std::string& home) {
    ChildSpec spec{BM_BIN_DIR "/bm-desktop-driver", {}};
    spec.env = x.env(home);
    spec.env.emplace_back("NO_COLOR", "1");
    spec.stderr_mode = ChildStream::Null;
    proc_ = ChildProcess::spawn(spec).value();
  }
  bool ready() { return next([](const Json& j) { return j.contains("ready"); }).has_value(); }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    int id = ++id_;
    (void)proc_->write_stdin(json_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n", 5s);
    auto reply = next([id](const Json& j) { return j.contains("id") && j["id"] == id; });
    return reply ? *reply : Json();
  }

 private:
  std::optional<Json> next(const std::function<bool(const Json&)>& want) {
    // A loaded machine can take long to bring up WebKit: only the end of the
    // output or the overall deadline ends the wait.
    auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = proc_->read_line(5s);
      if (!line) continue;
      if (!*line) return std::nullopt;
      auto parsed = parse_json_strict(**line);
      if (parsed && want(*parsed)) return *parsed;
    }
    return std::nullopt;
  }
  std::optional<ChildProcess> proc_;
  int id_ = 0;
};

size_t capture_windows(const DesktopSession& x) {
  std::string out = x.tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Brindlemoor Quick Add$"});
  size_t n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

// Whether the capture window shows within `limit`: xdotool's --sync waits
// until a window matches.
bool capture_window_shows(const DesktopSession& x, std::chrono::seconds limit) {
  return !x.tool("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Brindlemoor Quick Add$"}, limit)
              .empty();
}

size_t wait_for_capture_windows(const DesktopSession& x, size_t want) {
  size_t n = capture_windows(x);
  for (int i = 0; i < 300 && n != want; ++i) {
    std::this_thread::sleep_for(100ms);
    n = capture_windows(x);
  }
  return n;
}

TEST(QuickAddDesktop, HeldKeysAreRefusedAndThePreviousShortcutStillWorks) {
  DesktopSession x;
  Driven first(x, (x.home() / "a").string());
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(first.call("clip_shortcut_status")["ok"], nullptr) << "the default shortcut registered";

  // The second copy is another X client: the keys are the first one's.
  Driven second(x, (x.home() / "b").string());
  ASSERT_TRUE(second.ready());
  const std::string held =
      "The shortcut Ctrl+Shift+Space could not be registered, likely because another app uses it: "
      "the keys are taken";
  EXPECT_EQ(second.call("clip_shortcut_status")["ok"], held);

  Json moved = second.call("clip_shortcut_configure", {{"enabled", true}, {"shortcut", "Alt+F7"}});
  ASSERT_TRUE(moved.contains("ok")) << json_text(moved);
  EXPECT_EQ(second.call("clip_shortcut_status")["ok"], nullptr);

  Json refused = second.call("clip_shortcut_configure", {{"enabled", true}, {"shortcut", "Ctrl+Shift+Space"}});
  EXPECT_EQ(refused["error"],
            "The shortcut Ctrl+Shift+Space could not be registered, likely because another app uses it: the keys are "
            "taken");
  EXPECT_EQ(second.call("clip_shortcut_status")["ok"], refused["error"]);
  Json unparsable = second.call("clip_shortcut_configure", {{"enabled", true}, {"shortcut", "Alt+Nonsense"}});
  EXPECT_EQ(unparsable["error"],
            "The shortcut Alt+Nonsense could not be registered, likely because another app uses it: \"Nonsense\" is "
            "not a key");

  // Alt+F7 was put back: pressing it opens the capture window. A synthetic
  // press was once seen not to arrive on a loaded machine, so the keys are
  // pressed again, a few times at most, until the window shows; a press that
  // was only slow does no harm, as opening shows the one window.
  EXPECT_EQ(capture_windows(x), 0u);
  bool shown = false;
  for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
    x.tool("/usr/bin/xdotool", {"key", "alt+F7"});
    shown = capture_window_shows(x, 30s);
  }
  ASSERT_TRUE(shown) << "Alt+F7 never opened the capture window";
  EXPECT_EQ(capture_windows(x), 1u);

  // Opening it again shows the same window.
  EXPECT_EQ(second.call("clip_window_open")["ok"], nullptr);
  EXPECT_EQ(second.call("clip_window_open")["ok"], nullptr);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(capture_windows(x), 1u);
  EXPECT_EQ(second.call("clip_window_hide")["ok"], nullptr);
  EXPECT_EQ(wait_for_capture_windows(x, 0), 0u);
}

}  // namespace
}  // namespace bm::app

#endif
