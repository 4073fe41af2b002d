// The shell operations a page may call besides the program's commands, each
// checked against the calling window's permission sets first. Operations with
// no Linux counterpart here (menus, menu-bar icon, images) answer that they are
// not supported.
#include <filesystem>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/gtk_shell.h"

namespace bm::shell {

namespace fs = std::filesystem;

namespace {

using Reply = std::function<void(bool, Json)>;

// Answers the operations a page asks of the shell itself, chosen by comparing the operation's name
// down a chain of branches. The permission check comes first, before any branch can act. Quick
// operations reply before returning, dialogs reply when the user responds, and updater work runs
// on threads of its own and replies from there. Path operations are plain text work handled by a
// separate helper. The branches touch GTK directly, so the operation must be started on the main
// loop.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Path helpers answered without touching GTK.
std::optional<Json> path_operation(const std::string& op, const Json& args) {
  // A missing or non-string "path" reads as an empty path, so basename and dirname then give empty
  // text and is-absolute gives false.
  fs::path p = text_arg(args, "path");
  if (op == "path:basename") return Json(p.filename().string());
  if (op == "path:dirname") return Json(p.parent_path().string());
  if (op == "path:extname") {
    auto ext = p.extension().string();
    // Drops the leading dot: "a.tar.gz" gives "gz". The test for empty is needed because substr(1)
    // throws on an empty string.
    return Json(ext.empty() ? ext : ext.substr(1));
  }
  if (op == "path:is-absolute") return Json(p.is_absolute());
  if (op == "path:normalize") return Json(p.lexically_normal().string());
  if (op == "path:join" || op == "path:resolve") {
    // The two differ only in where they start: resolve from the working directory, join from
    // nothing. An absolute part replaces what came before it, so ["/a", "/b"] gives "/b", and
    // ["a", "..", "b"] gives "b". The result is tidied as text, without looking at the disk.
    fs::path out = op == "path:resolve" ? fs::current_path() : fs::path();
    if (args.contains("paths") && args["paths"].is_array())
      for (const auto& part : args["paths"])
        if (part.is_string()) out /= part.get<std::string>();
    return Json(out.lexically_normal().string());
  }
  // No value means the name is unknown here, and the caller goes on to its "not supported" answer.
  return std::nullopt;
}

}  // namespace

void GtkShell::shell_operation(const std::string& window, const std::string& op, const Json& args,
                               Reply reply) {
  // Must stay ahead of all branches, since none of them checks permission again. The window named
  // here is the caller, not the label it may pass in its arguments.
  if (!config_.allows(window, op)) {
    reply(false, Json(fmt::format("operation {} is not allowed for the window {}", op, window)));
    return;
  }
  // May be null; the dialogs then open without a parent window.
  ShellWindow* caller = find_window(window);
  std::string label = text_arg(args, "label");
  // Without a label an operation applies to the calling window, so a bare "window:title" reads the
  // caller's own title.
  if (label.empty()) label = window;

  if (op == "app:name") return reply(true, Json(config_.identity.product_name));
  if (op == "app:identifier") return reply(true, Json(config_.identity.identifier));
  if (op == "app:version") return reply(true, Json(config_.identity.version));
  if (op == "app:bundle-type") return reply(true, Json(nullptr));
  if (op == "app:shell-version")
    return reply(true, Json(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                        webkit_get_minor_version(), webkit_get_micro_version())));
  if (op == "app:supports-multiple-windows") return reply(true, Json(true));
  if (op == "app:listen" || op == "app:unlisten" || op == "event:listen" || op == "event:unlisten")
    return reply(true, Json(nullptr));  // listeners live in the page

  if (op == "clipboard:write-text") {
    write_clipboard(text_arg(args, "text"), std::nullopt);
    return reply(true, Json(nullptr));
  }
  if (op == "clipboard:write-html") {
    // The altText argument is what programs that take only plain text will paste.
    write_clipboard(text_arg(args, "altText"), text_arg(args, "html"));
    return reply(true, Json(nullptr));
  }
  if (op == "deep-link:get-current") {
    auto current = deep_links_.current();
    // The address comes as an array of one, or null when there is none.
    return reply(true, current ? Json(Json::array({*current})) : Json(nullptr));
  }
  if (op == "event:emit" || op == "event:emit-to") {
    std::string event = text_arg(args, "event");
    if (event.empty()) return reply(false, Json("an event name is required"));
    std::optional<std::string> target;
    if (op == "event:emit-to") target = text_arg(args, "target");
    deliver_event(event, target, args.contains("payload") ? args["payload"] : Json(nullptr));
    return reply(true, Json(nullptr));
  }
  if (op == "dialog:message") {
    // The callback copies reply, because the response arrives long after this function has
    // returned.
    show_message_dialog(caller ? caller->window : nullptr, args,
                        [reply](bool ok) { reply(true, Json(ok)); });
    return;
  }
  if (op == "dialog:open" || op == "dialog:save") {
    show_file_dialog(caller ? caller->window : nullptr, op == "dialog:save", args,
                     [reply](Json chosen) { reply(true, std::move(chosen)); });
    return;
  }
  if (op == "opener:open-url") {
    std::string url = text_arg(args, "url");
    // Checked before the launch, as open_with_system itself refuses nothing but an empty address.
    if (!system_may_open(url))
      return reply(false, Json("only http, https, mailto and tel addresses can be opened"));
    auto s = open_with_system(url);
    return s ? reply(true, Json(nullptr)) : reply(false, Json(s.error().message()));
  }
  if (op == "opener:reveal-item-in-dir") {
    fs::path p = text_arg(args, "path");
    if (!p.is_absolute()) return reply(false, Json("an absolute path is required"));
    gchar* uri = g_filename_to_uri(p.parent_path().c_str(), nullptr, nullptr);
    auto s = open_with_system(uri ? uri : "");
    g_free(uri);
    return s ? reply(true, Json(nullptr)) : reply(false, Json(s.error().message()));
  }
  if (op == "process:restart") {
    // The answer goes first: on the main thread it is handed to WebKit at once, whereas after the
    // quit the loop may no longer run.
    reply(true, Json(nullptr));
    request_restart();
    return;
  }
  if (op == "updater:check") {
    Updater updater = make_updater();
    // The updater and reply are copied into the thread, so the main loop goes on while the check
    // runs.
    run_off_main([updater, reply] {
      auto found = updater.check();
      if (!found) return reply(false, Json(found.error().message()));
      // There are three outcomes: a failed check was answered above, an update is sent as its
      // JSON, and a check that found nothing sends null.
      reply(true, *found ? (*found)->to_json() : Json(nullptr));
    });
    return;
  }
  if (op == "updater:download" || op == "updater:download-and-install" || op == "updater:install") {
    Updater updater = make_updater();
    run_off_main([this, updater, op, reply] {
      // Held for the whole job, so downloads and installs take turns and the stored package cannot
      // change during an install.
      std::unique_lock lock(update_mu);
      if (op == "updater:install") {
        // A plain install uses the package of an earlier "updater:download"; the other two
        // operations check and download afresh.
        if (!downloaded_update) return reply(false, Json("no update has been downloaded"));
      } else {
        auto found = updater.check();
        if (!found) return reply(false, Json(found.error().message()));
        if (!*found) return reply(true, Json(nullptr));
        auto package = updater.download(**found);
        if (!package) return reply(false, Json(package.error().message()));
        // Replaces any package kept from an earlier download. After "updater:download" it stays
        // here for a later "updater:install".
        downloaded_update.emplace(**found, std::move(*package));
        if (op == "updater:download") return reply(true, downloaded_update->first.to_json());
      }
      auto outcome = updater.install(downloaded_update->first, downloaded_update->second);
      // A failed install returns before the reset, so the package is kept and the install can be
      // tried again without a new download.
      if (!outcome) return reply(false, Json(outcome.error().message()));
      // Read before the reset below, which destroys the update it describes.
      Json j = downloaded_update->first.to_json();
      j["installed"] = *outcome == InstallOutcome::Installed;
      downloaded_update.reset();
      reply(true, j);
    });
    return;
  }
  if (op == "webview:list" || op == "window:list") return reply(true, Json(window_labels()));

  ShellWindow* w = find_window(label);
  // The window branches below use w without a test of their own and rely on this line. Operations
  // with another prefix pass with w null, so they must not touch it.
  if (op.starts_with("window:") && !w) return reply(false, Json(fmt::format("no window {}", label)));
  if (op == "window:show") {
    gtk_widget_show_all(GTK_WIDGET(w->window));
    return reply(true, Json(nullptr));
  }
  if (op == "window:set-focus") {
    gtk_window_present(w->window);
    return reply(true, Json(nullptr));
  }
  // GTK gives null for a window without a title; the page gets empty text instead.
  if (op == "window:title") return reply(true, Json(gtk_window_get_title(w->window) ?: ""));
  if (op == "window:is-visible") return reply(true, Json(bool(gtk_widget_get_visible(GTK_WIDGET(w->window)))));
  if (op == "window:is-focused") return reply(true, Json(bool(gtk_window_is_active(w->window))));
  if (op == "window:is-maximized") return reply(true, Json(bool(gtk_window_is_maximized(w->window))));
  if (op == "window:is-resizable") return reply(true, Json(bool(gtk_window_get_resizable(w->window))));
  if (op == "window:is-decorated") return reply(true, Json(bool(gtk_window_get_decorated(w->window))));
  if (op == "window:scale-factor") return reply(true, Json(gtk_widget_get_scale_factor(GTK_WIDGET(w->window))));
  if (op == "window:inner-size" || op == "window:outer-size") {
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return reply(true, Json{{"width", width}, {"height", height}});
  }
  if (op == "window:toggle-maximize") {
    if (gtk_window_is_maximized(w->window))
      gtk_window_unmaximize(w->window);
    else
      gtk_window_maximize(w->window);
    return reply(true, Json(nullptr));
  }
  if (op.starts_with("path:")) {
    if (auto out = path_operation(op, args)) return reply(true, *out);
  }
  // Reached by names that no branch knows, including unknown "path:" ones, once the permission
  // check has let them through.
  reply(false, Json(fmt::format("operation {} is not supported on this platform", op)));
}

}  // namespace bm::shell
