// The real program in a real window: its own Xvfb and session bus, the program
// as a child process, its page read back through a screenshot and OCR, the
// media field typed into as a person would.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/desktop_session.h"

#ifdef BM_HAVE_DESKTOP_SHELL

namespace bm::app {
namespace {

using shell::testing::DesktopSession;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of `brindlemoor` (no --headless) inside the session; its log is on stdout.
class Program {
 public:
  Program(const DesktopSession& x, const std::optional<std::string>& brindlemoor_home,
          std::vector<std::string> args = {}) {
    ChildSpec spec{BM_BIN_DIR "/brindlemoor", std::move(args)};
    spec.env = x.env(brindlemoor_home);
    spec.env.emplace_back("NO_COLOR", "1");
    spec.env.emplace_back("BRINDLEMOOR_LOG", std::nullopt);
    spec.stdin_mode = ChildStream::Null;
    proc_ = ChildProcess::spawn(spec).value();
  }

  // Reads the log until the setup's last line; false when the log ends first.
  bool wait_ready(std::chrono::milliseconds timeout = 90s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = proc_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line || !*line) return false;
      log_ += **line + "\n";
      if (line->value().find("ready elapsed_ms=") != std::string::npos) return true;
    }
    return false;
  }

  // The log read so far plus whatever more arrives within `wait`.
  const std::string& log(std::chrono::milliseconds wait = 0ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = proc_->read_line(std::max(left, 1ms));
      if (!line || !*line) break;
      log_ += **line + "\n";
    }
    return log_;
  }

  // Alive and not a zombie: the kernel's own view of the process.
  bool running() const {
    std::ifstream stat("/proc/" + std::to_string(proc_->pid()) + "/stat");
    std::string pid, name, state;
    if (!(stat >> pid >> name >> state)) return false;
    return state != "Z" && state != "X";
  }

  ChildProcess& process() { return *proc_; }

 private:
  std::optional<ChildProcess> proc_;
  std::string log_;
};

class DesktopProgram : public ::testing::Test {
 protected:
  // Where the program keeps its data for a BRINDLEMOOR_HOME.
  static fs::path data_dir(const fs::path& home) { return home / ".local/share/com.brindlemoor"; }

  // Ids of the visible windows titled as the program's main window.
  std::vector<std::string> main_windows() const {
    std::string out = x_.tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Brindlemoor$"});
    std::vector<std::string> ids;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      if (nl > at) ids.push_back(out.substr(at, nl - at));
    return ids;
  }
  std::vector<std::string> wait_for_windows(size_t count) const {
    auto ids = main_windows();
    for (int i = 0; i < 100 && ids.size() < count; ++i) {
      std::this_thread::sleep_for(100ms);
      ids = main_windows();
    }
    return ids;
  }

  // The text on screen, read again until it holds `needle` or the tries run out;
  // the last reading is returned either way for the failure message.
  std::string screen_text_with(const std::string& needle) const {
    fs::path shot = x_.home() / "screen.png";
    std::string text;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (attempt) std::this_thread::sleep_for(250ms);
      x_.tool("/usr/bin/import", {"-window", "root", shot.string()});
      ChildSpec ocr{BM_BIN_DIR "/bm-ocr", {shot.string()}};
      ocr.env = {{"OMP_THREAD_LIMIT", "1"}};
      ocr.stdin_mode = ChildStream::Null;
      auto out = run_child(ocr, "", ChildLimits{60s});
      text = out ? out->stdout_text : std::string();
      if (text.find(needle) != std::string::npos) break;
    }
    return text;
  }

  DesktopSession x_;
};

TEST_F(DesktopProgram, MainWindowShowsTheFoldersFromTheCore) {
  Program app(x_, (x_.home() / "a").string());
  ASSERT_TRUE(app.wait_ready()) << app.log();
  auto ids = wait_for_windows(1);
  ASSERT_EQ(ids.size(), 1u) << "no visible main window";
  std::string geometry = x_.tool("/usr/bin/xdotool", {"getwindowgeometry", ids[0]});
  EXPECT_NE(geometry.find("Geometry: 1320x860"), std::string::npos) << geometry;
  std::string hints = x_.tool("/usr/bin/xprop", {"-id", ids[0], "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 880 by 560"), std::string::npos) << hints;
  // A new archive holds the one folder the program seeds.
  std::string text = screen_text_with("1 folder: Rizaz");
  EXPECT_NE(text.find("1 folder: Rizaz"), std::string::npos) << text;
}

TEST_F(DesktopProgram, AssetSchemeServesOnlyTheMediaFolder) {
  fs::path home = x_.home() / "a";
  Program app(x_, home.string());
  ASSERT_TRUE(app.wait_ready()) << app.log();
  fs::path media = data_dir(home) / "media";
  fs::create_directories(media / "ab");
  std::ofstream(media / "ab" / "note.txt") << "heron lantern";
  std::ofstream(home / "outside.txt") << "private words";
  fs::create_symlink(home / "outside.txt", media / "ab" / "escape.txt");
  auto ids = wait_for_windows(1);
  ASSERT_EQ(ids.size(), 1u);
  // Typing starts once the page has loaded and focused its media field.
  ASSERT_NE(screen_text_with("MEDIA FILE").find("MEDIA FILE"), std::string::npos);

  struct Case {
    std::string typed, shown;
  };
  // Each answer names its file, so a reading left from the case before cannot pass.
  const Case cases[] = {
      {(media / "ab" / "note.txt").string(), "note.txt: heron lantern"},
      {media.string() + "/../../../../outside.txt", "outside.txt: refused (403)"},
      {(media / "ab" / "escape.txt").string(), "escape.txt: refused (403)"},
  };
  for (const auto& c : cases) {
    x_.tool("/usr/bin/xdotool", {"windowfocus", "--sync", ids[0]});
    x_.tool("/usr/bin/xdotool", {"key", "ctrl+a"});
    x_.tool("/usr/bin/xdotool", {"type", "--delay", "5", c.typed});
    x_.tool("/usr/bin/xdotool", {"key", "Return"});
    std::string text = screen_text_with(c.shown);
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.typed << "\n" << text << app.log(1s);
    EXPECT_EQ(text.find("private words"), std::string::npos) << c.typed << "\n" << text;
  }
  const std::string& log = app.log(1s);
  EXPECT_NE(log.find("asset refused path=" + (home / "outside.txt").string()), std::string::npos) << log;
  EXPECT_NE(log.find("asset refused path=" + (media / "ab" / "escape.txt").string()), std::string::npos) << log;
}

TEST_F(DesktopProgram, SecondLaunchHandsOverAndExits) {
  // No BRINDLEMOOR_HOME: one copy per user, the data under XDG_DATA_HOME.
  Program first(x_, std::nullopt);
  ASSERT_TRUE(first.wait_ready()) << first.log();
  EXPECT_TRUE(fs::exists(x_.home() / "data" / "com.brindlemoor" / "archive.sqlite"));
  ASSERT_EQ(wait_for_windows(1).size(), 1u);
  // The page listens for links once it has loaded; an earlier link has no listener.
  ASSERT_NE(screen_text_with("1 folder: Rizaz").find("1 folder: Rizaz"), std::string::npos);

  Program second(x_, std::nullopt, {"brindlemoor://note/42"});
  auto exit = second.process().wait(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(second.log().find("ready elapsed_ms="), std::string::npos) << "the second launch ran its setup";

  // The first copy got the link, is still the only window, and still runs.
  std::string text = screen_text_with("brindlemoor://note/42");
  EXPECT_NE(text.find("brindlemoor://note/42"), std::string::npos) << text;
  EXPECT_EQ(main_windows().size(), 1u);
  EXPECT_TRUE(first.running());
}

TEST_F(DesktopProgram, SeparateDataHomesRunSideBySide) {
  fs::path a = x_.home() / "a", b = x_.home() / "b";
  Program first(x_, a.string());
  ASSERT_TRUE(first.wait_ready()) << first.log();
  Program second(x_, b.string());
  ASSERT_TRUE(second.wait_ready()) << second.log();
  EXPECT_EQ(wait_for_windows(2).size(), 2u);
  for (const fs::path& home : {a, b}) EXPECT_TRUE(fs::exists(data_dir(home) / "archive.sqlite")) << home;
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

}  // namespace
}  // namespace bm::app

#endif
