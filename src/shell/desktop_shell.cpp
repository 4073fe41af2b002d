// A build without GTK/WebKitGTK still links: its desktop shell only says that
// it is missing.
#include "shell/desktop_shell.h"

#ifndef BM_HAVE_DESKTOP_SHELL
#include <fmt/format.h>

#include "shell/start_failure.h"

namespace bm::shell {

namespace {
class UnavailableShell : public Shell {
 public:
  Status emit(std::string_view, const std::optional<std::string>&, const Json&) override {
    return fail(unavailable());
  }
  Status open_window(const WindowRequest&) override { return fail(unavailable()); }
  Status hide_window(std::string_view) override { return fail(unavailable()); }
  bool has_window(std::string_view) const override { return false; }
  Status close_window(std::string_view) override { return fail(unavailable()); }
  Status allow_asset_root(const std::filesystem::path&) override { return fail(unavailable()); }
  Status show_window(std::string_view) override { return fail(unavailable()); }
  int run(SetupHook, CommandSink) override {
    return start_failure(fmt::format("running the application failed: {}", unavailable().message()));
  }

 private:
  static AppError unavailable() {
    return AppError::msg("this build has no desktop shell (GTK 3 and WebKitGTK 4.1 were not found); use --headless");
  }
};
}  // namespace

std::unique_ptr<Shell> make_desktop_shell(const AppConfig&, DesktopOptions) {
  return std::make_unique<UnavailableShell>();
}

bool desktop_shell_available() { return false; }

}  // namespace bm::shell
#endif
