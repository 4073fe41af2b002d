// Quick Add's shortcut, capture window and commands.
#include "app/quick_add.h"

#include <fmt/format.h>

#include "core/log.h"
#include "shell/desktop_services.h"
#include "store/settings_store.h"
#include "store/text_trim.h"

namespace bm::app {

namespace {

// Opens and hides the Quick Add window and manages the global shortcut that brings it up. A press
// runs on_clip_shortcut, which has no caller to answer and so logs a failure. A change goes
// through clip_shortcut_configure, which swaps the registration first and saves the settings
// after; a refused registration leaves its message in ClipShortcutError for clip_shortcut_status
// to report.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.app.quick_add"); }

// The previous registration goes; its failures (a text that no longer
// parses, a shortcut that was never registered) do not matter here.
void unregister_quietly(const QuickAddShell& shell, const std::string& shortcut) {
  if (shell.shortcuts) (void)shell.shortcuts->unregister_global_shortcut(shortcut);
}

}  // namespace

Status register_clip_shortcut(const QuickAddShell& shell, const std::string& shortcut) {
  // The handler keeps the address of the window host itself, not of the QuickAddShell, so the
  // struct may be short-lived but the host must outlive the registration.
  Status registered = shell.shortcuts
                          ? shell.shortcuts->register_global_shortcut(
                                shortcut, [windows = &shell.windows] { on_clip_shortcut(*windows); })
                          : Status(fail(AppError::msg("this shell has no global shortcuts")));
  if (!registered)
    return fail(AppError::msg(fmt::format(
        "The shortcut {} could not be registered, likely because another app uses it: {}",
        shell::shown_accelerator(shortcut), registered.error().message())));
  return {};
}

Status open_clip_capture(WindowHost& windows) {
  WindowRequest request;
  request.label = std::string(kClipWindowLabel);
  request.url = "index.html?capture=1";
  request.title = "Brindlemoor Quick Add";
  request.width = 560;
  request.height = 340;
  request.min_width = 480;
  request.min_height = 300;
  // Asked before opening, since afterwards a new window would count as existing. It only picks the
  // wording: a failure "x" stays "x" for an existing window and becomes "could not open Quick Add:
  // x" for a new one.
  bool existed = windows.has_window(kClipWindowLabel);
  if (auto opened = windows.open_window(request); !opened) {
    if (existed) return fail(AppError::msg(opened.error().message()));
    return fail(AppError::msg(fmt::format("could not open Quick Add: {}", opened.error().message())));
  }
  return {};
}

void on_clip_shortcut(WindowHost& windows) {
  if (auto s = open_clip_capture(windows); !s)
    logger()->error("global Quick Add shortcut could not open capture error={}", s.error().message());
}

Status clip_window_hide(WindowHost& windows) {
  // Hiding a window that was never made counts as success.
  if (!windows.has_window(kClipWindowLabel)) return {};
  if (auto s = windows.hide_window(kClipWindowLabel); !s) return fail(AppError::msg(s.error().message()));
  return {};
}

Status clip_shortcut_configure(store::ArchiveDb& db, const QuickAddShell& shell, ClipShortcutError& status,
                               bool enabled, std::string_view shortcut) {
  std::string wanted(store::trim_unicode_space(shortcut));
  if (wanted.empty()) return fail(AppError::msg("Choose a shortcut before enabling Quick Add."));

  store::Settings previous;
  {
    auto lock = db.lock();
    BM_TRY(previous, store::load_settings(*lock));
  }
  // The old shortcut goes first, so choosing the same text again does not collide with its own
  // registration.
  if (previous.clip_shortcut_enabled) unregister_quietly(shell, previous.clip_shortcut);

  if (enabled) {
    if (auto registered = register_clip_shortcut(shell, wanted); !registered) {
      // The result of putting the old one back is dropped, so the caller sees why the new shortcut
      // failed.
      if (previous.clip_shortcut_enabled) (void)register_clip_shortcut(shell, previous.clip_shortcut);
      status.set(registered.error().message());
      return registered;
    }
  }

  {
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    // Loaded again because the lock was released during registration; reusing `previous` could
    // overwrite settings changed meanwhile.
    BM_TRY(store::Settings settings, store::load_settings(*lock));
    settings.clip_shortcut_enabled = enabled;
    settings.clip_shortcut = wanted;
    BM_TRY_STATUS(store::save_settings(*lock, settings));
    BM_TRY_STATUS(tx.commit());
  }
  // Cleared only after the commit, so a failed save leaves the earlier message standing.
  status.set(std::nullopt);
  return {};
}

Json clip_shortcut_status(const ClipShortcutError& status) {
  auto text = status.get();
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace bm::app
