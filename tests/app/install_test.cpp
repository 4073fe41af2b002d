// The installed program: `cmake --install` of this build into a temporary
// prefix, then the program run headless from there with the build tree and
// the dependency cache hidden (a private mount namespace), so it can only use
// what it installed beside itself. The desktop module is removed first: a
// headless start never needs it, and a start with a window says it is gone.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using store::testing::read_file;

bool can_hide_folders() {
  ChildSpec probe{"/usr/bin/unshare", {"-rm", "/bin/true"}};
  auto out = run_child(probe, "", ChildLimits{10s});
  return out && out->exit.success();
}

TEST(InstalledProgram, RunsHeadlessWithTheBuildTreeAndDepsCacheOutOfReach) {
  const fs::path build = fs::path(BM_BIN_DIR).parent_path();
  if (read_file(build / "CMakeCache.txt").find("BRINDLEMOOR_DEV_FALLBACK:BOOL=ON") != std::string::npos)
    GTEST_SKIP() << "a development build (BRINDLEMOOR_DEV_FALLBACK on) is not an install build";
  if (!can_hide_folders()) GTEST_SKIP() << "no private mount namespaces here (unshare -rm)";

  const fs::path root = fs::path(::testing::TempDir()) / ("bm-install-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  ChildSpec install{"/usr/bin/cmake", {"--install", build.string(), "--prefix", (root / "prefix").string()}};
  auto installed = run_child(install, "", ChildLimits{120s});
  ASSERT_TRUE(installed && installed->exit.success())
      << (installed ? installed->stdout_text + installed->stderr_text : installed.error().message());
  for (const char* file : {"bin/brindlemoor", "bin/brindlemoor-helper", "bin/vec0.so",
                           "share/icons/hicolor/scalable/apps/brindlemoor.svg",
                           "share/brindlemoor/70-brindlemoor-hidock.rules"})
    ASSERT_TRUE(fs::is_regular_file(root / "prefix" / file)) << file;
  // The launcher entry names the icon installed beside it, and the installed
  // program by its full path: a prefix whose bin is not on PATH still starts.
  const std::string entry = read_file(root / "prefix/share/applications/brindlemoor.desktop");
  EXPECT_NE(entry.find("\nIcon=brindlemoor\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + (root / "prefix/bin/brindlemoor").string() + "\" %u\n"), std::string::npos)
      << entry;
  const fs::path module = root / "prefix" / "bin" / "brindlemoor-desktop.so";
#ifdef BM_HAVE_DESKTOP_SHELL
  ASSERT_TRUE(fs::is_regular_file(module));
#endif
  fs::remove(module);

  // Empty folders mounted over the build tree and the deps cache.
  const char* home = std::getenv("HOME");
  std::string deps = std::string(home ? home : "/root") + "/.cache/brindlemoor";
  auto hidden_build = [&](const char* mode) {
    std::string script = "set -e; mount -t tmpfs none \"$1\"; if [ -d \"$2\" ]; then mount -t tmpfs none \"$2\"; fi; "
                         "test ! -e \"$1/bin\"; exec \"$3\" $4";
    ChildSpec spec{"/usr/bin/unshare",
                   {"-rm", "/bin/sh", "-c", script, "sh", build.string(), deps,
                    (root / "prefix" / "bin" / "brindlemoor").string(), mode}};
    spec.env = {{"BRINDLEMOOR_HOME", (root / "home").string()}, {"NO_COLOR", "1"}};
    return spec;
  };
  ChildSpec spec = hidden_build("--headless");
  std::string input =
      R"({"id":1,"cmd":"folder_create","args":{"name":"Work"},"window":"main"})" "\n"
      R"({"id":2,"cmd":"folders_list","args":{},"window":"main"})" "\n"
      R"({"id":3,"cmd":"search","args":{"query":"budget"},"window":"main"})" "\n";
  auto run = run_child(spec, input, ChildLimits{120s});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->exit.success()) << run->stderr_text;

  std::map<int, Json> answers;
  std::istringstream lines(run->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    auto j = parse_json_strict(line);
    ASSERT_TRUE(j) << line;
    if (j->contains("id")) answers[(*j)["id"].get<int>()] = *j;
  }
  ASSERT_EQ(answers.size(), 3u) << run->stdout_text << run->stderr_text;
  for (const auto& [id, a] : answers) EXPECT_TRUE(a.contains("ok")) << a.dump();
  bool listed = false;
  for (const auto& f : answers[2]["ok"]) listed = listed || f["name"] == "Work";
  EXPECT_TRUE(listed) << answers[2].dump();

#ifdef BM_HAVE_DESKTOP_SHELL
  // With a window asked for, the missing module ends the start at once, by
  // name, before the archive is touched again.
  ChildSpec desktop = hidden_build("");
  desktop.env.emplace_back("DISPLAY", std::nullopt);
  auto windowed = run_child(desktop, "", ChildLimits{120s});
  ASSERT_TRUE(windowed) << windowed.error().message();
  ASSERT_TRUE(windowed->exit.code.has_value());
  EXPECT_EQ(*windowed->exit.code, 101);
  EXPECT_EQ(windowed->stderr_text.rfind("running the application failed: the desktop module could not be used: " +
                                            module.string() + ": no such file; start with --headless",
                                        0),
            0u)
      << windowed->stderr_text;
#endif
  fs::remove_all(root);
}

}  // namespace
}  // namespace bm::app
