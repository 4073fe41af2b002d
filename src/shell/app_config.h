// The configuration compiled into the main program: identity, the declared
// window "main", the content policy of every served page, the asset scope, the
// deep-link and self-update settings, and which shell operations each window's
// page may call. Only the asset scope changes at run time (allow_asset_root).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace bm::shell {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string short_name;
  std::string description;
};

// A window the shell creates at start, before the setup hook runs.
struct WindowDeclaration {
  WindowRequest window;  // label, page address, title, sizes, visibility
  bool create_at_start = true;
};

struct DeepLinkConfig {
  std::vector<std::string> schemes;
  Json to_json() const;  // {"desktop": {"schemes": [...]}}
};

struct UpdaterConfig {
  // The feed address with its {{current_version}}, {{target}} and {{arch}}
  // placeholders, and the minisign public key (base64 text); both empty when
  // the build was given none, and then the updater is off.
  std::string endpoint;
  std::string pubkey;
  bool enabled() const { return !endpoint.empty() && !pubkey.empty(); }
  // Why the updater is off, for the log and the page; nullopt when it is on.
  std::optional<std::string> disabled_reason() const;
  Json to_json() const;  // {"endpoints": [...], "pubkey": "..."}
};

// Shell operations a page may call, granted to named windows.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> operations;
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowDeclaration> windows;
  std::string content_security_policy;
  // Patterns of what the asset scheme may serve, "$APPDATA/media/**"; the
  // folder itself is added at run time.
  std::vector<std::string> asset_scope;
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
  std::vector<PermissionSet> permissions;

  // True when a permission set names the window and the operation. Windows no
  // set names (sign-in windows) may call nothing.
  bool allows(std::string_view window, std::string_view operation) const;
  const WindowDeclaration* window(std::string_view label) const;
};

// The program's configuration; the update feed and key come from the build.
AppConfig default_app_config();

// The shell operations every window of the program's own pages may call.
const std::vector<std::string>& shared_window_operations();

}  // namespace bm::shell
