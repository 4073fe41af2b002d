// The desktop shell's life: the GtkApplication (unique on the session bus
// unless told otherwise), the first launch's setup hook, later launches'
// arguments, the window registry, events to pages and the command thread.
#include "shell/gtk_shell.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/start_failure.h"

namespace bm::shell {

namespace {

// Runs the application from start to exit and connects its threads. The main thread owns GTK and
// the window table; one command thread takes calls from a queue in order, and longer jobs get
// threads of their own. Work from other threads reaches the windows through on_main, which
// compares the caller with the thread id stored here, so run must set it before those threads
// start. Labels are mirrored in a locked list for callers off the main thread. At the end windows
// close first, then threads are joined, and only then may a restart replace the process.
std::thread::id g_main_thread;

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.shell"); }

// Returning G_SOURCE_REMOVE makes the idle source run once. The function object is not freed here
// but by delete_posted, which GLib calls when it drops the source, whether or not it ran.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void startup_cb(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->on_startup(); }

// Runs in the first process for its own launch and for later ones, which the remote flag tells
// apart. The program name at index 0 is left out.
int command_line_cb(GApplication*, GApplicationCommandLine* cmdline, gpointer self) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  static_cast<GtkShell*>(self)->handle_command_line(
      args, g_application_command_line_get_is_remote(cmdline));
  return 0;
}

}  // namespace

// A JSON text as a JavaScript expression: JSON is valid JavaScript, and the two
// line separators that older engines refuse inside strings are escaped.
std::string js_value(const Json& value) {
  std::string text = json_text(value);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // U+2028 is the bytes E2 80 A8 in UTF-8 and U+2029 ends in A9. A match writes the escape and
    // skips all three bytes, two here and one by the loop. Other characters that begin with E2,
    // such as the euro sign E2 82 AC, are copied byte by byte.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parameters are moved into members first, so pages_ and deep_links_ read config_ and options_
// and not the emptied parameters. That needs those two members to be initialised earlier.
GtkShell::GtkShell(AppConfig config, DesktopOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      pages_(options_.pages ? *options_.pages : frontend_assets()),
      deep_links_(config_.deep_link.schemes) {
  std::vector<std::string> args;
  for (size_t i = 1; i < options_.argv.size(); ++i) args.push_back(options_.argv[i]);
  deep_links_.opened_with(args);
  // The program's real path, taken now: once an update replaces the file,
  // /proc/self/exe names the old one.
  std::error_code ec;
  // A path given by the caller is kept, unless it is the /proc link itself. If the link cannot be
  // read, the option stays as it was.
  if (options_.executable.empty() || options_.executable == "/proc/self/exe") {
    auto real = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) options_.executable = real;
  }
}

// Threads are stopped before anything is released, as their work uses the shell. After run both
// calls find nothing left to join.
GtkShell::~GtkShell() {
  stop_command_thread();
  join_off_main_threads();
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
}

// On the main thread the function runs before this returns; from any other thread it is queued and
// the caller goes on at once. Callers must therefore not count on the effect being visible, nor
// capture references to their locals.
void GtkShell::on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

int GtkShell::run(SetupHook setup, CommandSink commands) {
  setup_ = std::move(setup);
  commands_ = std::move(commands);
  // Set before the application and the threads exist, so that on_main can recognise the main
  // thread from the first use.
  g_main_thread = std::this_thread::get_id();
  route_glib_logs();
  // Without a display GTK would end the process itself; this start fails the
  // program's own way instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return start_failure(fmt::format("running the application failed: cannot open display{}{}",
                                     display ? " " : "", display ? display : ""));
  }
  // The launcher's icon, from the icon theme the install put it in.
  gtk_window_set_default_icon_name("brindlemoor");

  // Builds the application and connects its signals. It may be called twice, as a failed first try
  // is thrown away together with its handlers.
  auto make_app = [this](bool unique) {
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    app_ = gtk_application_new(unique ? config_.identity.identifier.c_str() : nullptr, flags);
    g_signal_connect(app_, "startup", G_CALLBACK(startup_cb), this);
    g_signal_connect(app_, "command-line", G_CALLBACK(command_line_cb), this);
  };
  make_app(options_.single_instance);
  if (options_.single_instance) {
    GError* error = nullptr;
    // Registering here and not inside g_application_run lets a failure be seen while there is
    // still a choice. In the first process it also emits "startup", so on_startup may create
    // windows before the command thread exists; calls submitted until then wait in the queue.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      // No session bus, or the name could not be had: run as a copy of its own.
      logger()->warn("single instance is unavailable, starting on its own error={}",
                     error ? error->message : "unknown");
      g_clear_error(&error);
      g_object_unref(app_);
      make_app(false);
    }
  }

  command_thread_ = std::thread([this] { command_loop(); });
  std::vector<std::string> argv_text = options_.argv;
  if (argv_text.empty()) argv_text.push_back(options_.executable.string());
  // These pointers lead into argv_text, which must stay unchanged while they are used. The same
  // array, with its closing null, is handed to execv on a restart.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv_text.size()), argv.data());
  // Set before the windows close, so a close notice that tries to open another window is refused.
  loop_ended_ = true;
  // Windows still open hear that they are gone, so no caller waits on them.
  close_all_windows();
  stop_command_thread();
  join_off_main_threads();

  // A failed setup rules out the restart. execv returns only when it fails, so the line after it
  // is the error path.
  if (restart_ && exit_status_ == 0) {
    std::string program = options_.executable.empty() ? std::string("/proc/self/exe")
                                                      : options_.executable.string();
    ::execv(program.c_str(), argv.data());
    return start_failure(fmt::format("restart failed: {}", std::strerror(errno)));
  }
  // The status of a failed setup goes ahead of the one GApplication reports.
  return exit_status_ != 0 ? exit_status_ : status;
}

// The order matters: the context comes first, then the certificates and schemes on it, and last
// the windows that load pages through it. A certificate that cannot be read is logged and skipped,
// and the start goes on.
void GtkShell::on_startup() {
  context_ = webkit_web_context_new();
  for (const auto& [host, pem] : options_.trusted_certificates) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(pem.c_str(), &error);
    if (!cert) {
      logger()->warn("could not read a trusted certificate path={} error={}", pem.string(),
                     error ? error->message : "unknown");
      g_clear_error(&error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(context_, cert, host.c_str());
    g_object_unref(cert);
  }
  register_page_schemes(*this);
  for (const auto& decl : config_.windows)
    if (decl.create_at_start) create_window(decl.window);
}

void GtkShell::handle_command_line(const std::vector<std::string>& args, bool remote) {
  if (!remote) {
    if (!setup_) return;
    // The first launch: the setup hook runs once, with the loop ready.
    auto setup = std::move(setup_);
    // A moved-from std::function has no guaranteed state, so it is emptied by hand. This is what
    // makes a second local call return early.
    setup_ = nullptr;
    Status s = setup();
    if (!s) {
      // The status is kept for run to return, and the quit ends the loop.
      exit_status_ = start_failure(fmt::format("Failed to setup app: {}", s.error().message()));
      g_application_quit(G_APPLICATION(app_));
    }
    return;
  }
  // A later launch: its addresses go to the page, then "main" is brought
  // forward when it exists. A closed "main" is not re-created.
  auto links = deep_links_.links_in(args);
  if (!links.empty()) deliver_event("deep-link://new-url", std::string("main"), Json(links));
  present("main", true);
}

// --- windows -------------------------------------------------------------

ShellWindow* GtkShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

ShellWindow* GtkShell::find_window(WebKitWebView* view) {
  for (auto& [label, w] : windows_)
    if (w.view == view) return &w;
  return nullptr;
}

// Returns a copy made under the lock, so threads other than the main one never touch the window
// table itself.
std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(labels_mu_);
  return labels_;
}

void GtkShell::forget_window(GtkWindow* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second.window != window) continue;
    // The entry goes first, so the notice finds the label free; its handlers
    // (and what they hold) go with it.
    std::function<void()> on_closed = std::move(it->second.on_closed);
    {
      std::lock_guard lock(labels_mu_);
      // Done while the iterator is valid, as the label is read from the entry about to be erased.
      std::erase(labels_, it->first);
    }
    windows_.erase(it);
    if (on_closed) on_closed();
    return;
  }
}

void GtkShell::close_all_windows() {
  std::vector<GtkWindow*> open;
  // The windows are collected first, because destroying one can lead to forget_window, which
  // erases from the table and would upset a loop running over it.
  for (const auto& [label, w] : windows_) open.push_back(w.window);
  for (GtkWindow* window : open) gtk_widget_destroy(GTK_WIDGET(window));
}

void GtkShell::present(std::string_view label, bool focus) {
  ShellWindow* w = find_window(label);
  if (!w) return;
  gtk_widget_show_all(GTK_WIDGET(w->window));
  if (focus) gtk_window_present(w->window);
}

// Success means that the request was accepted, not that the window exists: off the main thread it
// is created later. A label already in use brings that window forward instead of opening a second
// one.
Status GtkShell::open_window(const WindowRequest& request) {
  if (loop_ended_) return fail(AppError::msg("the program is closing"));
  on_main([this, request] {
    if (find_window(request.label)) {
      present(request.label, true);
      // This request opened nothing: its notice says so at once.
      if (request.on_closed) request.on_closed();
      return;
    }
    create_window(request);
  });
  return {};
}

// Closing a label that has no window does nothing and still succeeds, unlike hiding or showing
// one.
Status GtkShell::close_window(std::string_view label) {
  on_main([this, label = std::string(label)] {
    if (ShellWindow* w = find_window(label)) gtk_widget_destroy(GTK_WIDGET(w->window));
  });
  return {};
}

Status GtkShell::hide_window(std::string_view label) {
  // Tells the caller at once about an unknown label. The lookup is repeated on the main loop,
  // since the window may close in between.
  if (!has_window(label)) return fail(AppError::msg(fmt::format("no window {}", label)));
  on_main([this, label = std::string(label)] {
    if (ShellWindow* w = find_window(label)) gtk_widget_hide(GTK_WIDGET(w->window));
  });
  return {};
}

Status GtkShell::show_window(std::string_view label) {
  if (!has_window(label)) return fail(AppError::msg(fmt::format("no window {}", label)));
  on_main([this, label = std::string(label)] { present(label, true); });
  return {};
}

bool GtkShell::has_window(std::string_view label) const {
  std::lock_guard lock(labels_mu_);
  return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

Status GtkShell::allow_asset_root(const std::filesystem::path& root) { return assets_.allow(root); }

// --- events --------------------------------------------------------------

void GtkShell::run_script(std::string_view label, const std::string& script) {
  ShellWindow* w = find_window(label);
  // A script for a closed window, or for one without the bridge, is dropped silently.
  if (!w || !w->bridged) return;
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::deliver_event(std::string_view event, const std::optional<std::string>& target,
                             const Json& payload) {
  // Both values become JavaScript literals, so event "x" with {"a":1} calls _event("x",{"a":1}).
  // The leading && makes the script do nothing on a page that lacks the object.
  std::string script = fmt::format("window.__BRINDLEMOOR__&&window.__BRINDLEMOOR__._event({},{});",
                                   js_value(Json(std::string(event))), js_value(payload));
  if (target) {
    run_script(*target, script);
    return;
  }
  // Without a target every window is tried, and run_script passes over those without the bridge.
  // This reads the window table, so it must run on the main loop.
  for (const auto& [label, w] : windows_) run_script(label, script);
}

Status GtkShell::emit(std::string_view event, const std::optional<std::string>& target,
                      const Json& payload) {
  if (target && !has_window(*target)) return fail(AppError::msg(fmt::format("no window {}", *target)));
  // The event name is copied into a string, as the caller's view may be gone by the time the main
  // loop runs this.
  on_main([this, event = std::string(event), target, payload] { deliver_event(event, target, payload); });
  return {};
}

// --- commands ------------------------------------------------------------

void GtkShell::submit(IncomingCall call) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(call));
  }
  queue_cv_.notify_one();
}

// Runs commands one at a time in the order submitted, so a slow one holds up those behind it. On a
// stop, calls still in the queue are left unrun.
void GtkShell::command_loop() {
  for (;;) {
    IncomingCall call;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    // Copied before the call is moved away, because the "not found" answer needs both.
    std::string name = call.command;
    Responder responder = call.responder;
    // A false result means no command has that name, and so does an empty sink. For a known
    // command the answer is left to the command side.
    bool known = commands_ && commands_(std::move(call));
    if (!known) responder(false, Json(fmt::format("Command {} not found", name)));
  }
}

void GtkShell::stop_command_thread() {
  {
    std::lock_guard lock(queue_mu_);
    // Set under the queue's lock, so the loop cannot miss it between testing its condition and
    // going to sleep. The join then waits for a command in progress to finish.
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (command_thread_.joinable()) command_thread_.join();
}

void GtkShell::run_off_main(std::function<void()> fn) {
  std::lock_guard lock(off_main_mu_);
  // The thread is kept, even after its work ends, until join_off_main_threads collects it.
  off_main_threads_.emplace_back(std::move(fn));
}

void GtkShell::join_off_main_threads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(off_main_mu_);
    // The list is emptied under the lock and joined outside it, so a running job that calls
    // run_off_main is not blocked on a lock held by the thread waiting for it.
    threads.swap(off_main_threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void GtkShell::request_restart() {
  // Only a note for run, which starts the program again after the loop has ended and the threads
  // are joined.
  restart_ = true;
  g_application_quit(G_APPLICATION(app_));
}

Updater GtkShell::make_updater() const {
  UpdaterEnv env;
  env.current_version = config_.identity.version;
  // The path resolved in the constructor, which still names the program's file after an update has
  // replaced it.
  env.executable = options_.executable;
#if defined(__aarch64__)
  env.arch = "aarch64";
#endif
  return Updater(config_.updater, env);
}

// --- entry ---------------------------------------------------------------

}  // namespace bm::shell

// The module's two entries (desktop_module.h), found by name with dlsym.
extern "C" __attribute__((visibility("default"))) const char* bm_desktop_module_version() {
  return BM_VERSION;
}

extern "C" __attribute__((visibility("default"))) bm::shell::Shell* bm_desktop_shell_create(
    const bm::shell::AppConfig* config, bm::shell::DesktopOptions* options) {
  // The configuration is copied, while the options are moved from and should not be used by the
  // caller again. The shell comes from new, so the caller takes ownership.
  return new bm::shell::GtkShell(*config, std::move(*options));
}
