// What a start with a window says when the desktop module cannot be used: the
// module's path and the reason, and the way to run without a window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/desktop_shell.h"

namespace bm::shell {
namespace {

namespace fs = std::filesystem;

TEST(DesktopModuleTest, AModuleThatCannotBeUsedIsNamedWithItsReason) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("bm-desktop-module-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path text = dir / "brindlemoor-desktop.so";
  std::ofstream(text) << std::string(4096, 'x');  // long enough to be read as a header
  // A real shared object that is not the module: it lacks the entries.
  const fs::path other = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  struct Case {
    fs::path module;
    std::string reason;
  } cases[] = {
      {dir / "missing.so", (dir / "missing.so").string() + ": no such file"},
      {text, text.string() + ": invalid ELF header"},
      {other, other.string() + ": no bm_desktop_module_version"},
  };
  for (const auto& c : cases) {
    auto shell = open_desktop_shell(c.module, default_app_config(), DesktopOptions{});
    ASSERT_FALSE(shell) << c.module;
    const std::string& said = shell.error().message();
    EXPECT_EQ(said.rfind("the desktop module could not be used: " + c.reason, 0), 0u) << said;
    EXPECT_NE(said.find("start with --headless to run without a window"), std::string::npos) << said;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bm::shell
