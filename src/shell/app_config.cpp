// The compiled-in configuration. The update server address and its minisign
// key are build options (BM_UPDATE_URL, BM_UPDATE_PUBKEY); a build without
// them has no updater rather than an invented one.
#include "shell/app_config.h"

#include <algorithm>

namespace bm::shell {

namespace {

#ifndef BM_UPDATE_URL
#define BM_UPDATE_URL ""
#endif
#ifndef BM_UPDATE_PUBKEY
#define BM_UPDATE_PUBKEY ""
#endif

// Starts with a slash, so feed_endpoint strips the server's trailing ones before joining. The
// double braces stay literal because the text is only concatenated here, never run through a
// formatter.
constexpr std::string_view kFeedPath =
    "/updates/latest.json?version={{current_version}}&target={{target}}&arch={{arch}}";

// The server address from the build, with the feed path and query appended
// unless the address already carries placeholders of its own.
std::string feed_endpoint(std::string_view server) {
  // An absent address must stay empty: with the path appended the endpoint would be non-empty, and
  // enabled() and disabled_reason() could no longer tell that none was given.
  if (server.empty()) return {};
  // An address with placeholders counts as a complete template and is returned untouched, trailing
  // slashes included.
  if (server.find("{{") != std::string_view::npos) return std::string(server);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(kFeedPath);
}

// The adjacent literals join into one string, so each directive but the last must end in a
// semicolon or it would run into the next. Fetch directives not listed, such as script-src, fall
// back to default-src 'self', which also blocks inline scripts; only styles are allowed inline.
constexpr std::string_view kCsp =
    "default-src 'self'; "
    "img-src 'self' asset: http://asset.localhost data: blob:; "
    "media-src 'self' asset: http://asset.localhost blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost";

}  // namespace

Json DeepLinkConfig::to_json() const {
  Json j = Json::object();
  j["desktop"] = Json::object();
  j["desktop"]["schemes"] = schemes;
  return j;
}

// The case where both are missing is tested first, since either single test would otherwise answer
// and hide the other half. Gives nullopt exactly when enabled() is true, so the two must change
// together.
std::optional<std::string> UpdaterConfig::disabled_reason() const {
  if (endpoint.empty() && pubkey.empty())
    return std::string("this build has no update feed address and no update key");
  if (endpoint.empty()) return std::string("this build has no update feed address");
  if (pubkey.empty()) return std::string("this build has no update key");
  return std::nullopt;
}

// An empty endpoint is written as an empty array, not as an array holding "", so a reader that
// walks the list finds no feed to try. The key is written as it is, even when empty.
Json UpdaterConfig::to_json() const {
  Json j = Json::object();
  j["endpoints"] = endpoint.empty() ? Json::array() : Json::array({endpoint});
  j["pubkey"] = pubkey;
  return j;
}

// Built on the first call and kept until the program exits, so the reference stays valid;
// default_app_config copies the list into a permission set. The names are matched exactly by
// AppConfig::allows, so a misspelt entry grants nothing and raises no error.
const std::vector<std::string>& shared_window_operations() {
  static const std::vector<std::string> ops = {
      // application
      "app:name", "app:identifier", "app:version", "app:bundle-type", "app:shell-version",
      "app:supports-multiple-windows", "app:listen", "app:unlisten",
      // clipboard: writing plain text only; nothing reads the clipboard
      "clipboard:write-text",
      // deep links
      "deep-link:get-current",
      // dialogs
      "dialog:message", "dialog:open", "dialog:save",
      // events
      "event:emit", "event:emit-to", "event:listen", "event:unlisten",
      // images
      "image:new", "image:from-bytes", "image:from-path", "image:rgba", "image:size",
      // menus
      "menu:new", "menu:default", "menu:items", "menu:get", "menu:insert", "menu:append",
      "menu:prepend", "menu:remove", "menu:text", "menu:set-text", "menu:accelerator",
      "menu:set-accelerator", "menu:icon", "menu:set-icon", "menu:is-checked", "menu:set-checked",
      "menu:is-enabled", "menu:set-enabled", "menu:popup", "menu:set-as-app-menu",
      "menu:set-as-help-menu", "menu:set-as-window-menu",
      // opener
      "opener:open-url", "opener:reveal-item-in-dir",
      // paths
      "path:basename", "path:dirname", "path:extname", "path:is-absolute", "path:join",
      "path:normalize", "path:resolve", "path:resolve-directory",
      // process: restart only, no exit
      "process:restart",
      // resources
      "resources:close",
      // menu-bar icon
      "tray:new", "tray:get-by-id", "tray:remove-by-id", "tray:set-icon",
      "tray:set-icon-as-template", "tray:set-menu", "tray:set-show-menu-on-left-click",
      "tray:set-menu-on-left-click", "tray:set-title", "tray:set-tooltip", "tray:set-visible",
      "tray:set-temp-dir-path",
      // self-update
      "updater:check", "updater:download", "updater:download-and-install", "updater:install",
      // web views
      "webview:list", "webview:toggle-devtools", "webview:position", "webview:size",
      // windows
      "window:list", "window:monitors", "window:current-monitor", "window:primary-monitor",
      "window:monitor-from-point", "window:cursor-position", "window:inner-position",
      "window:outer-position", "window:inner-size", "window:outer-size", "window:scale-factor",
      "window:theme", "window:title", "window:activity-id", "window:scene-id",
      "window:is-always-on-top", "window:is-closable", "window:is-decorated",
      "window:is-enabled", "window:is-focused", "window:is-fullscreen", "window:is-maximizable",
      "window:is-maximized", "window:is-minimizable", "window:is-minimized",
      "window:is-resizable", "window:is-visible", "window:show", "window:toggle-maximize",
      "window:start-dragging", "window:set-effects", "window:set-theme",
  };
  return ops;
}

// Grants add up over all sets and no set can take one away. For "main" and "window:set-focus" the
// "default" set names the window but not the operation, so the search goes on and "main-only"
// grants it; for "queue" it ends in false. Both names are compared exactly, with no wildcards.
bool AppConfig::allows(std::string_view window, std::string_view operation) const {
  for (const auto& set : permissions) {
    bool names_window = std::find(set.windows.begin(), set.windows.end(), window) != set.windows.end();
    if (!names_window) continue;
    if (std::find(set.operations.begin(), set.operations.end(), operation) != set.operations.end())
      return true;
  }
  return false;
}

// The pointer leads into this config's own vector: it is valid only while the config lives and its
// windows are not added to or removed. Gives nullptr for an undeclared label.
const WindowDeclaration* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.window.label == label) return &w;
  return nullptr;
}

AppConfig default_app_config() {
  AppConfig c;
  // Filled by position: product name, version, identifier, short name, description. All five are
  // strings, so reordering AppIdentity's fields would still compile and silently swap the values.
  c.identity = {"Brindlemoor", "1.2.0", "com.brindlemoor", "brindlemoor",
                "One archive for every note, from every device."};

  WindowRequest main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Brindlemoor";
  main.width = 1320;
  main.height = 860;
  main.min_width = 880;
  main.min_height = 560;
  main.resizable = true;
  main.visible = false;  // the setup sequence shows it
  // The request is copied in, so later changes to main would not reach the config. The true is
  // create_at_start: the window exists from the start even though it is not yet visible.
  c.windows.push_back({main, true});

  c.content_security_policy = std::string(kCsp);
  c.asset_scope = {"$APPDATA/media/**"};
  c.deep_link.schemes = {"brindlemoor"};
  c.updater.endpoint = feed_endpoint(BM_UPDATE_URL);
  c.updater.pubkey = BM_UPDATE_PUBKEY;

  // The order is identifier, windows, operations. The last two have the same type, so swapping
  // them would compile and grant these windows nothing.
  c.permissions.push_back({"default", {"main", "queue", "clip-capture"}, shared_window_operations()});
  // Only the main window may write formatted text or move the focus; no page
  // registers global shortcuts (the core does).
  c.permissions.push_back({"main-only", {"main"}, {"clipboard:write-html", "window:set-focus"}});
  return c;
}

}  // namespace bm::shell
