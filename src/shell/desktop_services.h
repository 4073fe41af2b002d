// What the core asks of the desktop besides windows and events: a global
// shortcut, the clipboard and printing a window. The desktop shell offers it;
// the headless shell does not (callers reach it with dynamic_cast and treat its
// absence as "not available").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::shell {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Registers a system-wide shortcut ("CommandOrControl+Shift+Space"); the
  // callback runs on the GTK main loop. Fails with the reason when the text is
  // no shortcut or another program holds the keys.
  virtual Status register_global_shortcut(const std::string& accelerator,
                                          std::function<void()> on_press) = 0;
  virtual Status unregister_global_shortcut(const std::string& accelerator) = 0;
  virtual Status write_clipboard_text(const std::string& text) = 0;
  // Opens the print sheet of the window's page and answers once the sheet is
  // up, never waiting for the user's choice. Fails with "there is no window
  // to print" when no window has the label, and with "the print sheet could
  // not be opened: {reason}" when it cannot be started; failures of the print
  // itself are logged.
  virtual Status print_window(std::string_view label) = 0;
};

// The shortcut text in GTK's accelerator form ("<Control><Shift>space"), or an
// error naming what is not understood.
Result<std::string> gtk_accelerator(std::string_view shortcut);

// The shortcut as Linux writes it for people ("Ctrl+Shift+Space" for the
// stored "CommandOrControl+Shift+Space"); every message that shows a
// shortcut shows this. A text that is no shortcut is shown as it is.
std::string shown_accelerator(std::string_view shortcut);

}  // namespace bm::shell
