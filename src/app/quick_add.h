// Quick Add: the global shortcut that brings up the small capture window,
// the window itself ("clip-capture"), and the commands that open and hide it
// and change or report the shortcut. The shortcut goes through the shell's
// desktop services; a shell without them cannot register one.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "shell/desktop_services.h"
#include "store/archive_db.h"

namespace bm::app {

inline constexpr std::string_view kClipWindowLabel = "clip-capture";

// What Quick Add needs of the shell. `shortcuts` may be null (no facility).
struct QuickAddShell {
  WindowHost& windows;
  shell::DesktopServices* shortcuts;
};

// Registers the shortcut with a handler that opens the capture window. Any
// failure, a text that does not parse included, is "The shortcut {text}
// could not be registered, likely because another app uses it: {reason}".
Status register_clip_shortcut(const QuickAddShell& shell, const std::string& shortcut);

// Shows and focuses the capture window, making it first when it is absent.
Status open_clip_capture(WindowHost& windows);
// What a press of the shortcut does: opens the window, logging a failure.
void on_clip_shortcut(WindowHost& windows);

Status clip_window_hide(WindowHost& windows);

// Saves and re-registers the shortcut. A failed registration puts the
// previous shortcut back, keeps its message in `status` and changes no
// setting; a saved change clears the status.
Status clip_shortcut_configure(store::ArchiveDb& db, const QuickAddShell& shell, ClipShortcutError& status,
                               bool enabled, std::string_view shortcut);

// The message of the last failed registration, or null.
Json clip_shortcut_status(const ClipShortcutError& status);

}  // namespace bm::app
