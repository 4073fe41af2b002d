// Building a window: a GTK window holding one web view. Pages of the program
// get the command bridge; a window that loads a remote site gets a bare web
// view, with its opener's page script (in a world of its own) and navigation
// handler when given. Navigation policy keeps bridged views on the program's
// own pages and hands web, mail and phone links to the system.
#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/gtk_shell.h"

namespace bm::shell {

namespace {

// A default size no larger than the work area of the monitor the window
// opens on (the primary one, else the first): on a small screen a window
// opened larger than it has its edges and buttons out of reach. The minimum
// size still holds where the screen is smaller than that.
std::pair<int, int> fit_work_area(int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {width, height};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {width, height};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width > 0) width = std::min(width, area.width);
  if (area.height > 0) height = std::min(height, area.height);
  return {width, height};
}

bool is_remote(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// "index.html?queue=1" -> "app://localhost/index.html?queue=1".
std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return "app://localhost/" + (url.empty() || url.front() != '/' ? url : url.substr(1));
}

gboolean decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  ShellWindow* w = shell->find_window(view);
  if (!w) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  if (!w->bridged) {
    // Remote windows browse as a browser would, unless their opener decides.
    if (!w->on_navigation) return FALSE;
    const char* current = webkit_web_view_get_uri(view);
    NavigationHandler decide = w->on_navigation;  // the window may go while it runs
    if (decide(std::string(u), current ? current : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  if (new_window && system_may_open(u) && webkit_navigation_action_is_user_gesture(action)) {
    (void)open_with_system(std::string(u));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A bridged view stays on the program's pages; subframes may show assets.
  if (u.starts_with("app:") || u.starts_with("about:") || u.starts_with("asset:") ||
      u.starts_with("data:") || u.starts_with("blob:")) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  log::get("brindlemoor.shell")->warn("blocked navigation of window {} to {}", w->label, u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's alert and confirm become native dialogs.
gboolean script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* shell = static_cast<GtkShell*>(self);
  ShellWindow* w = shell->find_window(view);
  Json args = Json::object();
  args["message"] = webkit_script_dialog_get_message(dialog);
  args["buttons"] = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "okCancel" : "ok";
  webkit_script_dialog_ref(dialog);
  show_message_dialog(w ? w->window : nullptr, args, [dialog, type](bool ok) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

void destroy_cb(GtkWidget* widget, gpointer self) {
  static_cast<GtkShell*>(self)->forget_window(GTK_WINDOW(widget));
}

}  // namespace

void GtkShell::create_window(const WindowRequest& request) {
  bool bridged = !is_remote(request.url);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (bridged) install_bridge(*this, manager, request.label);
  if (!bridged && request.page_script) {
    // Top frame only, and in its own world: an embedded frame never runs it
    // and the page cannot reach its variables.
    WebKitUserScript* script = webkit_user_script_new_for_world(
        request.page_script->source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        request.page_script->world.empty() ? "brindlemoor-page-script" : request.page_script->world.c_str(),
        nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), this);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(window, app_);
  gtk_window_set_title(window, request.title.c_str());
  const auto [width, height] = fit_work_area(request.width, request.height);
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, request.resizable);
  gtk_window_set_keep_above(window, request.always_on_top);
  if (request.min_width > 0 || request.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = request.min_width;
    hints.min_height = request.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), this);

  windows_[request.label] = ShellWindow{request.label, window, view, bridged,
                                        bridged ? NavigationHandler() : request.on_navigation,
                                        request.on_closed};
  {
    std::lock_guard lock(labels_mu_);
    labels_.push_back(request.label);
  }
  webkit_web_view_load_uri(view, page_url(request.url).c_str());
  if (request.visible) present(request.label, true);
}

}  // namespace bm::shell
