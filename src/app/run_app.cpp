// Start-up of the main program: the offset is captured before any thread
// exists, then the logger is installed, then the data directory is made ready.
#include "app/run_app.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "store/data_dir.h"

namespace bm::app {

namespace {
constexpr const char* kVersion = "1.2.0";
constexpr const char* kUsage =
    "Usage: brindlemoor [--headless] [--version]\n"
    "  --headless  run without a window, speaking JSON Lines on stdin/stdout\n"
    "  --version   print the version and exit\n";
}  // namespace

int run_app(int argc, char** argv) {
  capture_local_utc_offset();
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("brindlemoor %s\n", kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strncmp(argv[i], "brindlemoor:", 12) != 0) {
      std::fprintf(stderr, "unknown argument: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // In headless mode stdout carries the JSON Lines replies, so logs go to stderr.
  log::init_logging(headless ? stderr : stdout);
  auto logger = log::get("brindlemoor.app");

  auto dir = store::resolve_data_dir();
  if (!dir) {
    std::fprintf(stderr, "Failed to setup app: %s\n", dir.error().message().c_str());
    return 101;
  }
  logger->info("data directory ready path={}", dir->string());
  logger->warn("the application window and commands are not available in this build yet");
  return 0;
}

}  // namespace bm::app
