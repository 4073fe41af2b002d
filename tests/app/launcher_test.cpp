// How the program is started from outside: scripts/run keeps stdout for the
// program's own lines, and the installed desktop entry starts the program at
// its exact path, through GLib's own launcher, whatever the prefix holds.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using store::testing::read_file;

// The arguments of an Exec line read by the desktop entry rules alone, as a
// launcher stricter than GLib's reads them: the string escapes first, then
// the quoting, in which `"`, `` ` ``, `$` and `\` must each take a backslash,
// then "%%" as one "%". None when the line breaks a rule.
std::optional<std::vector<std::string>> exec_arguments(const std::string& entry) {
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return std::nullopt;
  at += 6;
  std::string value = entry.substr(at, entry.find('\n', at) - at);
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    char c = value[++i];
    text += c == 's' ? std::string(" ") : c == 'n' ? std::string("\n") : c == 't' ? std::string("\t")
          : c == 'r' ? std::string("\r") : c == '\\' ? std::string("\\") : std::string("\\") + c;
  }
  std::vector<std::string> args;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;
        char c = text[i];
        if (c == '"') break;
        if (c == '$' || c == '`') return std::nullopt;
        if (c == '\\') {
          if (++i == text.size() || std::string_view("\"`$\\").find(text[i]) == std::string_view::npos)
            return std::nullopt;
          c = text[i];
        }
        arg += c;
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ') arg += text[i++];
    }
    std::string plain;
    for (size_t k = 0; k < arg.size(); ++k) {
      plain += arg[k];
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(arg == "%u" ? arg : plain);
  }
  return args;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("bm-launch-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write_program(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path root_;
};

// The script with its install and build steps stubbed: they talk on both
// streams, as the real ones do, and only the program's line reaches stdout.
TEST_F(Launcher, RunSendsEverythingBeforeTheProgramToStderr) {
  fs::create_directories(root_ / "scripts");
  fs::copy_file(fs::path(BM_SOURCE_DIR) / "scripts/run", root_ / "scripts/run");
  for (const char* step : {"install-deps", "build"})
    write_program(root_ / "scripts" / step,
                  std::string("#!/bin/sh\necho \"") + step + " says\"\necho \"" + step + " warns\" >&2\n");
  write_program(root_ / "build/bin/brindlemoor", "#!/bin/sh\necho \"{\\\"id\\\":1,\\\"args\\\":\\\"$*\\\"}\"\n");

  ChildSpec spec{"/bin/bash", {(root_ / "scripts/run").string(), "--flag"}};
  auto out = run_child(spec, "", ChildLimits{60s});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->exit.success()) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "{\"id\":1,\"args\":\"--headless --flag\"}\n");
  for (const char* said : {"install-deps says", "install-deps warns", "build says", "build warns"})
    EXPECT_NE(out->stderr_text.find(said), std::string::npos) << said << " in " << out->stderr_text;
}

// Each prefix gets an entry written as the install step writes it, a program
// under it that records the path it was started by, and `gio launch`.
TEST_F(Launcher, DesktopEntryStartsTheProgramUnderAnyPrefix) {
  const std::vector<std::string> names = {
      "plain",         "with blanks",     "dollar $HOME",    "percent %u and %%", "quote \" and 'single'",
      "back\\slash",   "back`tick`",      "semi;colon#hash", "line\nbreak",       "tab\there",
      "ünïcödé",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    const fs::path prefix = root_ / std::to_string(i) / names[i];
    const fs::path program = prefix / "bin/brindlemoor";
    const fs::path seen = root_ / (std::to_string(i) + ".seen");
    SCOPED_TRACE(program.string());
    // "$0" is the path the launcher started; written whole, then renamed.
    write_program(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > \"$BM_SEEN.part\" && mv \"$BM_SEEN.part\" \"$BM_SEEN\"\n");
    const fs::path entry = root_ / (std::to_string(i) + ".desktop");
    ChildSpec write{"/usr/bin/cmake",
                    {"-DBM_DESKTOP_ENTRY=" + (fs::path(BM_SOURCE_DIR) / "src/shell/brindlemoor.desktop").string(),
                     "-DBM_PREFIX=" + prefix.string(), "-DBM_DEST=" + entry.string(), "-P",
                     (fs::path(BM_SOURCE_DIR) / "cmake/desktop_entry.cmake").string()}};
    auto written = run_child(write, "", ChildLimits{60s});
    ASSERT_TRUE(written && written->exit.success())
        << (written ? written->stderr_text : written.error().message());
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("\nIcon=brindlemoor\n"), std::string::npos) << "one Exec line, the rest kept: " << text;
    auto args = exec_arguments(text);
    ASSERT_TRUE(args) << text;
    ASSERT_FALSE(args->empty());
    if (args->front() == "env") args->erase(args->begin());
    EXPECT_EQ(*args, (std::vector<std::string>{program.string(), "%u"})) << text;

    ChildSpec launch{"/usr/bin/gio", {"launch", entry.string()}};
    launch.env = {{"BM_SEEN", seen.string()}};
    auto launched = run_child(launch, "", ChildLimits{60s});
    ASSERT_TRUE(launched && launched->exit.success())
        << text << (launched ? launched->stderr_text : launched.error().message());
    // gio leaves the program running on its own: wait for its record.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(seen)) << text;
    EXPECT_EQ(read_file(seen), program.string() + "|0") << text;
  }
}

}  // namespace
}  // namespace bm::app
