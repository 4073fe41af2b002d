// Opening the desktop module and making its shell; when there is no module to
// open, a shell whose start says why.
#include "shell/desktop_shell.h"

#include <cstring>

#include <fmt/format.h>

#include "core/loaded_module.h"
#include "shell/start_failure.h"

#ifndef BM_VERSION
#define BM_VERSION ""
#endif

namespace bm::shell {

namespace {

constexpr const char* kModuleFile = "brindlemoor-desktop.so";

// The module's entries (gtk_shell.cpp).
using VersionEntry = const char*();
using CreateEntry = Shell*(const AppConfig*, DesktopOptions*);

class UnavailableShell : public Shell {
 public:
  explicit UnavailableShell(AppError why) : why_(std::move(why)) {}
  Status emit(std::string_view, const std::optional<std::string>&, const Json&) override { return fail(why_); }
  Status open_window(const WindowRequest&) override { return fail(why_); }
  Status hide_window(std::string_view) override { return fail(why_); }
  bool has_window(std::string_view) const override { return false; }
  Status close_window(std::string_view) override { return fail(why_); }
  Status allow_asset_root(const std::filesystem::path&) override { return fail(why_); }
  Status show_window(std::string_view) override { return fail(why_); }
  int run(SetupHook, CommandSink) override {
    return start_failure(fmt::format("running the application failed: {}", why_.message()));
  }

 private:
  AppError why_;
};

// The shell and the module it came from; the shell goes first.
struct ModuleShell {
  LoadedModule module;
  std::unique_ptr<Shell> shell;
};

}  // namespace

std::filesystem::path desktop_module_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : exe.parent_path()) / kModuleFile;
}

Result<std::shared_ptr<Shell>> open_desktop_shell(const std::filesystem::path& module,
                                                  const AppConfig& config, DesktopOptions options) {
  auto unusable = [&](const std::string& why) {
    return AppError::msg(fmt::format("the desktop module could not be used: {}; start with --headless to run "
                                     "without a window",
                                     why));
  };
  // GTK and WebKitGTK keep threads and type registrations past the last
  // window, so their code stays mapped even once the module is closed.
  auto opened = LoadedModule::open(module, /*keep_mapped=*/true);
  if (!opened) return fail(unusable(opened.error().message()));
  auto version = opened->function<VersionEntry>("bm_desktop_module_version");
  if (!version) return fail(unusable(version.error().message()));
  // The module shares the program's classes, so one of another version
  // would misread them.
  if (std::strcmp((*version)(), BM_VERSION) != 0)
    return fail(unusable(fmt::format("{} is of version {}, the program of {}", module.string(), (*version)(),
                                     BM_VERSION)));
  auto create = opened->function<CreateEntry>("bm_desktop_shell_create");
  if (!create) return fail(unusable(create.error().message()));
  auto holder = std::make_shared<ModuleShell>();
  holder->module = std::move(*opened);
  holder->shell.reset((*create)(&config, &options));
  Shell* shell = holder->shell.get();
  return std::shared_ptr<Shell>(std::move(holder), shell);
}

std::shared_ptr<Shell> make_desktop_shell(const AppConfig& config, DesktopOptions options) {
#ifdef BM_HAVE_DESKTOP_SHELL
  auto shell = open_desktop_shell(desktop_module_path(), config, std::move(options));
  if (shell) return std::move(*shell);
  return std::make_shared<UnavailableShell>(std::move(shell.error()));
#else
  (void)config;
  (void)options;
  return std::make_shared<UnavailableShell>(
      AppError::msg("this build has no desktop shell (GTK 3 and WebKitGTK 4.1 were not found); use --headless"));
#endif
}

}  // namespace bm::shell
