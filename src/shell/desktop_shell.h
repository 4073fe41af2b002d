// The desktop shell's entry: GTK 3 windows showing the program's pages in
// WebKitGTK, on the first thread's GTK main loop. The shell lives in the
// module brindlemoor-desktop.so beside the program, opened only by a start
// with a window, so a headless start never loads GTK, WebKitGTK and theirs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/deep_links.h"
#include "shell/embedded_assets.h"
#include "shell/shell.h"

namespace bm::shell {

struct DesktopOptions {
  // The whole command line, argv[0] first: forwarded to a running copy, read
  // for deep links, and used again by a restart.
  std::vector<std::string> argv;
  // GtkApplication uniqueness on the session bus; off when BRINDLEMOOR_HOME
  // is set (see single_instance_wanted).
  bool single_instance = true;
  // The running program, for restarts and the updater's install folder.
  std::filesystem::path executable;
  // The pages to serve; the program's own front end when unset.
  std::optional<EmbeddedAssets> pages;
  // Certificates (PEM files) the web views accept for one host each, beside
  // the system's authorities: only test programs set it, so their windows can
  // load a loopback https page made for the test.
  std::vector<std::pair<std::string, std::filesystem::path>> trusted_certificates;
};

// The module's file: brindlemoor-desktop.so in the running program's folder.
std::filesystem::path desktop_module_path();

// Opens the module at `module` and makes its shell, which keeps the module
// open. The error names the module and why it could not be used (missing,
// unloadable, of another version).
Result<std::shared_ptr<Shell>> open_desktop_shell(const std::filesystem::path& module,
                                                  const AppConfig& config, DesktopOptions options);

// Always a shell: the module's, or, when the build has none or it cannot be
// opened, one whose run() says why and ends with status 101.
std::shared_ptr<Shell> make_desktop_shell(const AppConfig& config, DesktopOptions options);

}  // namespace bm::shell
