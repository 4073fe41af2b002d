// Global shortcuts through keybinder (an X11 key grab on the root window), and
// the other desktop services the core calls: clipboard text and printing.
#include <keybinder.h>

#include <future>

#include <fmt/format.h>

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
    if (it == shortcuts_.end()) return fail(AppError::msg(fmt::format("{} is not registered", accelerator)));
    keybinder_unbind(it->second->keystring.c_str(), shortcut_pressed);
    shortcuts_.erase(it);
    return {};
  });
}

Status GtkShell::write_clipboard_text(const std::string& text) {
  on_main([text] { write_clipboard(text, std::nullopt); });
  return {};
}

Status GtkShell::print_window(std::string_view label) {
  if (!has_window(label)) return fail(AppError::msg("there is no window to print"));
  on_main([this, label = std::string(label)] {
    ShellWindow* w = find_window(label);
    if (!w) return;
    WebKitPrintOperation* op = webkit_print_operation_new(w->view);
    webkit_print_operation_run_dialog(op, w->window);
    g_object_unref(op);
  });
  return {};
}

}  // namespace bm::shell
