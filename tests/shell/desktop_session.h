// A private X display (Xvfb) and session bus (dbus-daemon) for one test, and
// the probe program started inside them as a real child process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/json.h"

namespace bm::shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The display and bus live as long as the object; both are children of the test.
class DesktopSession {
 public:
  // `screen`: the display's size and depth, as Xvfb reads it.
  explicit DesktopSession(const std::string& screen = "1600x1000x24") {
    // Auto-repeat off: on a busy machine the gap between a synthetic key's press
    // and release can outlast the repeat delay, and a typed path gains letters.
    ChildSpec x{"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-r"}};
    x.stdin_mode = ChildStream::Null;
    x.stderr_mode = ChildStream::Null;
    xvfb_ = ChildProcess::spawn(x).value();
    auto display = xvfb_->read_line(30s);
    if (!display || !*display) throw std::runtime_error("Xvfb gave no display");
    display_ = ":" + **display;

    ChildSpec bus{"/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}};
    bus.stdin_mode = ChildStream::Null;
    bus.stderr_mode = ChildStream::Null;
    dbus_ = ChildProcess::spawn(bus).value();
    auto address = dbus_->read_line(30s);
    if (!address || !*address) throw std::runtime_error("dbus-daemon gave no address");
    bus_address_ = **address;
    home_ = make_temp_dir("bm-desktop-home");
  }
  ~DesktopSession() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  const std::string& display() const { return display_; }
  const fs::path& home() const { return home_; }

  // The environment of a program in this session; BRINDLEMOOR_HOME is removed
  // unless given.
  std::vector<std::pair<std::string, std::optional<std::string>>> env(
      const std::optional<std::string>& brindlemoor_home = std::nullopt) const {
    return {{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"BRINDLEMOOR_HOME", brindlemoor_home}};
  }

  // Runs a tool of the X session (xdotool, xprop, import) to its end; empty
  // when it did not end within `limit` (it is killed then).
  std::string tool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = 30s) const {
    ChildSpec spec{program, args};
    spec.env = env();
    spec.stdin_mode = ChildStream::Null;
    auto out = run_child(spec, "", ChildLimits{limit});
    if (!out) return {};
    return out->stdout_text;
  }

 private:
  std::optional<ChildProcess> xvfb_, dbus_;
  std::string display_, bus_address_;
  fs::path home_;
};

// The probe program as a child: JSON lines out, orders in.
class Probe {
 public:
  Probe(const DesktopSession& session, std::vector<std::string> args,
        const std::optional<std::string>& brindlemoor_home = std::nullopt) {
    ChildSpec spec{BM_BIN_DIR "/bm-shell-probe", std::move(args)};
    spec.env = session.env(brindlemoor_home);
    proc_ = ChildProcess::spawn(spec).value();
  }

  // The next line (parsed) for which `want` holds; every line read is kept.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& want,
                               std::chrono::milliseconds timeout = 60s) {
    for (const auto& line : seen_)
      if (want(line)) return line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = proc_->read_line(std::max(left, 1ms));
      if (!line || !*line) return std::nullopt;
      auto parsed = parse_json_strict(**line);
      if (!parsed) continue;
      seen_.push_back(*parsed);
      if (want(*parsed)) return *parsed;
    }
    return std::nullopt;
  }
  std::optional<Json> report(const std::string& step, const std::string& window = "main",
                             std::chrono::milliseconds timeout = 60s) {
    auto line = wait_for(
        [&](const Json& j) {
          return j.contains("report") && j["report"].is_object() && j["report"].value("step", "") == step &&
                 j.value("window", "") == window;
        },
        timeout);
    if (!line) return std::nullopt;
    return (*line)["report"]["value"];
  }
  bool saw_setup() {
    for (const auto& line : seen_)
      if (line.contains("setup")) return true;
    return false;
  }
  void order(const Json& line) { (void)proc_->write_stdin(json_text(line) + "\n", 5s); }
  ChildProcess& process() { return *proc_; }
  const std::vector<Json>& lines() const { return seen_; }

 private:
  std::optional<ChildProcess> proc_;
  std::vector<Json> seen_;
};

}  // namespace bm::shell::testing
