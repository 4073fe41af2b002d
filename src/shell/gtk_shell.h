// The GTK + WebKitGTK shell. GTK objects are touched only on the first thread
// (the GTK main loop); other threads post work to it. Page calls go to a
// command thread so a slow command never freezes the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "shell/asset_scope.h"
#include "shell/deep_links.h"
#include "shell/desktop_services.h"
#include "shell/desktop_shell.h"
#include "shell/updater.h"

namespace bm::shell {

// One window: its GTK window and web view, and whether its page may call the
// core (pages of the program) or not (remote sites such as sign-in pages).
// A remote window may carry its opener's navigation handler and close notice.
struct ShellWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridged = false;
  NavigationHandler on_navigation;
  std::function<void()> on_closed;
};

class GtkShell : public Shell, public DesktopServices {
 public:
  GtkShell(AppConfig config, DesktopOptions options);
  ~GtkShell() override;

  Status emit(std::string_view event, const std::optional<std::string>& target,
              const Json& payload) override;
  Status open_window(const WindowRequest& request) override;
  Status hide_window(std::string_view label) override;
  bool has_window(std::string_view label) const override;
  Status close_window(std::string_view label) override;
  Status allow_asset_root(const std::filesystem::path& root) override;
  Status show_window(std::string_view label) override;
  int run(SetupHook setup, CommandSink commands) override;

  Status register_global_shortcut(const std::string& accelerator,
                                  std::function<void()> on_press) override;
  Status unregister_global_shortcut(const std::string& accelerator) override;
  Status write_clipboard_text(const std::string& text) override;
  Status print_window(std::string_view label) override;

  // Runs fn on the GTK main loop: at once when already there, else posted.
  static void on_main(std::function<void()> fn);
  // Runs fn on the GTK main loop and waits for its result. Never call it from
  // code the main loop waits on.
  static Status on_main_sync(std::function<Status()> fn);

  // --- used by the window, scheme, bridge and service files (main thread) ---
  const AppConfig& config() const { return config_; }
  const EmbeddedAssets& pages() const { return pages_; }
  const AssetScope& assets() const { return assets_; }
  DeepLinks& deep_links() { return deep_links_; }
  WebKitWebContext* web_context() const { return context_; }
  GtkApplication* application() const { return app_; }

  ShellWindow* find_window(std::string_view label);
  ShellWindow* find_window(WebKitWebView* view);
  std::vector<std::string> window_labels() const;
  void create_window(const WindowRequest& request);
  void forget_window(GtkWindow* window);
  void present(std::string_view label, bool focus);
  // Runs a script in one window's page (bridged windows only).
  void run_script(std::string_view label, const std::string& script);
  void deliver_event(std::string_view event, const std::optional<std::string>& target,
                     const Json& payload);

  // Queues a page's call for the command thread.
  void submit(IncomingCall call);
  // Answers a shell operation of a page; `reply` may be called later, once.
  void shell_operation(const std::string& window, const std::string& op, const Json& args,
                       std::function<void(bool, Json)> reply);
  void handle_command_line(const std::vector<std::string>& args, bool remote);
  // Runs blocking work (the updater's) on a thread the shell joins when its
  // loop ends.
  void run_off_main(std::function<void()> fn);
  void request_restart();
  Updater make_updater() const;

  // GApplication signal bodies.
  void on_startup();

  // A package that download() verified, waiting for install().
  std::mutex update_mu;
  std::optional<std::pair<UpdateInfo, std::string>> downloaded_update;

 private:
  void command_loop();
  void stop_command_thread();
  void join_off_main_threads();
  void close_all_windows();

  AppConfig config_;
  DesktopOptions options_;
  EmbeddedAssets pages_;
  AssetScope assets_;
  DeepLinks deep_links_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, ShellWindow, std::less<>> windows_;  // main thread only
  mutable std::mutex labels_mu_;
  std::vector<std::string> labels_;  // mirror of windows_' keys for other threads

  SetupHook setup_;
  CommandSink commands_;
  int exit_status_ = 0;
  bool restart_ = false;
  // Set when the loop has ended: nothing posted to it runs any more.
  std::atomic<bool> loop_ended_{false};

  struct Shortcut {
    std::string keystring;
    std::function<void()> on_press;
  };
  std::map<std::string, std::unique_ptr<Shortcut>> shortcuts_;  // main thread only

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<IncomingCall> queue_;
  bool stopping_ = false;
  std::thread command_thread_;
  std::mutex off_main_mu_;
  std::vector<std::thread> off_main_threads_;

};

// A JSON value as a JavaScript expression for a page script.
std::string js_value(const Json& value);

// Pieces kept in their own files.
void register_page_schemes(GtkShell& shell);
void install_bridge(GtkShell& shell, WebKitUserContentManager* manager, const std::string& label);
void route_glib_logs();
void write_clipboard(const std::string& text, const std::optional<std::string>& html);
Status open_with_system(const std::string& uri);
// Native message / question dialog; `done` gets true for OK or Yes.
void show_message_dialog(GtkWindow* parent, const Json& args, std::function<void(bool)> done);
// File chooser; `done` gets the chosen path(s) or null.
void show_file_dialog(GtkWindow* parent, bool save, const Json& args, std::function<void(Json)> done);

}  // namespace bm::shell
