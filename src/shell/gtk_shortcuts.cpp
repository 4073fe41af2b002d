// Global shortcuts through keybinder (an X11 key grab on the root window), and
// the other desktop services the core calls: clipboard text and printing
// (answered once WebKit's print sheet is up, without waiting for the user).
#include <keybinder.h>

#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/gtk_shell.h"

namespace bm::shell {

namespace {

void shortcut_pressed(const char*, void* data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  if (*fn) (*fn)();
}

}  // namespace

Status GtkShell::on_main_sync(std::function<Status()> fn) {
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  on_main([fn = std::move(fn), done] { done->set_value(fn()); });
  return result.get();
}

Status GtkShell::register_global_shortcut(const std::string& accelerator, std::function<void()> on_press) {
  BM_TRY(std::string keystring, gtk_accelerator(accelerator));
  return on_main_sync([this, accelerator, keystring, on_press = std::move(on_press)]() -> Status {
    static const bool ready = (keybinder_init(), true);
    (void)ready;
    if (!keybinder_supported())
      return fail(AppError::msg("global shortcuts need an X11 session"));
    if (shortcuts_.count(accelerator)) return fail(AppError::msg("it is already registered"));
    auto entry = std::make_unique<Shortcut>(Shortcut{keystring, on_press});
    if (!keybinder_bind(keystring.c_str(), shortcut_pressed, &entry->on_press))
      return fail(AppError::msg("the keys are taken"));
    shortcuts_[accelerator] = std::move(entry);
    return {};
  });
}

Status GtkShell::unregister_global_shortcut(const std::string& accelerator) {
  return on_main_sync([this, accelerator]() -> Status {
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return fail(AppError::msg(fmt::format("{} is not registered", shown_accelerator(accelerator))));
    keybinder_unbind(it->second->keystring.c_str(), shortcut_pressed);
    shortcuts_.erase(it);
    return {};
  });
}

Status GtkShell::write_clipboard_text(const std::string& text) {
  on_main([text] { write_clipboard(text, std::nullopt); });
  return {};
}

namespace {

// The answer to one print request, given once on the main loop: when the
// sheet is up, or when it could not be opened.
struct PrintStart {
  std::promise<Status> answer;
  bool given = false;  // main thread only
  void give(Status s) {
    if (given) return;
    given = true;
    answer.set_value(std::move(s));
  }
};

gboolean print_sheet_started(void* data) {
  (*static_cast<std::shared_ptr<PrintStart>*>(data))->give({});
  return G_SOURCE_REMOVE;
}

void drop_print_start(void* data) { delete static_cast<std::shared_ptr<PrintStart>*>(data); }

void print_failed(WebKitPrintOperation*, GError* error, void*) {
  log::get("brindlemoor.shell")->warn("printing failed error={}", error ? error->message : "");
}

}  // namespace

// The sheet runs a nested main loop of its own until the user closes it, so
// the command answers at the first idle turn inside that loop (the sheet is
// up) and never waits for the user's choice.
Status GtkShell::print_window(std::string_view label) {
  if (!has_window(label)) return fail(AppError::msg("there is no window to print"));
  auto start = std::make_shared<PrintStart>();
  auto answered = start->answer.get_future();
  on_main([this, label = std::string(label), start] {
    ShellWindow* w = find_window(label);
    if (!w) return start->give(fail(AppError::msg("there is no window to print")));
    WebKitPrintOperation* op = webkit_print_operation_new(w->view);
    if (!op)
      return start->give(fail(AppError::msg(
          "the print sheet could not be opened: WebKit made no print operation")));
    g_signal_connect(op, "failed", G_CALLBACK(print_failed), nullptr);
    g_idle_add_full(G_PRIORITY_DEFAULT, print_sheet_started, new std::shared_ptr<PrintStart>(start),
                    drop_print_start);
    webkit_print_operation_run_dialog(op, w->window);
    start->give({});  // the sheet closed before the loop turned
    g_object_unref(op);
  });
  // A main loop that does not turn for this long is stuck elsewhere.
  if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return fail(AppError::msg(
        "the print sheet could not be opened: the window did not answer in time"));
  return answered.get();
}

}  // namespace bm::shell
