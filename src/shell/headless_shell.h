// The shell without a display: one JSON request per stdin line, one reply,
// event or channel message per stdout line. Scripts, tests and reviewers drive
// the whole core through it.
#pragma once

#include <condition_variable>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <map>
#include <vector>

#include "shell/desktop_services.h"
#include "shell/request_envelope.h"
#include "shell/shell.h"

namespace bm::shell {

// Its desktop services stand in for the real ones: a global shortcut is
// checked and remembered but no key reaches it, and keys named in
// BRINDLEMOOR_TAKEN_SHORTCUTS (";"-separated) count as held by another
// program; there is no clipboard and no window to print. It shows no web
// page, so a window on a remote address (a sign-in window) is refused.
class HeadlessShell : public Shell, public DesktopServices {
 public:
  // A request line longer than this is refused without being parsed.
  static constexpr size_t kMaxRequestBytes = shell::kMaxRequestBytes;

  HeadlessShell(std::istream& in, std::ostream& out);

  Status emit(std::string_view event, const std::optional<std::string>& target,
              const Json& payload) override;
  Status open_window(const WindowRequest& request) override;
  Status hide_window(std::string_view label) override;
  bool has_window(std::string_view label) const override;
  Status close_window(std::string_view label) override;
  Status allow_asset_root(const std::filesystem::path& root) override;
  Status show_window(std::string_view label) override;
  int run(SetupHook setup, CommandSink commands) override;
  // Runs once at the end of input, before the answers still owed are waited
  // for: what stops the waits that would otherwise hold them.
  void on_input_end(std::function<void()> hook) { input_end_ = std::move(hook); }

  Status register_global_shortcut(const std::string& accelerator, std::function<void()> on_press) override;
  Status unregister_global_shortcut(const std::string& accelerator) override;
  Status write_clipboard_text(const std::string& text) override;
  Status print_window(std::string_view label) override;
  // Runs the handler of a registered shortcut as a key press would; false
  // when none is registered for it.
  bool press_shortcut(const std::string& accelerator);

  std::vector<std::filesystem::path> asset_roots() const;
  // Whether the window exists and was last shown rather than hidden.
  bool window_visible(std::string_view label) const;

 private:
  // `id_literal`: the digits of an id too wide for 64 bits, written for the line's "id".
  void write_line(const Json& line, const std::optional<std::string>& id_literal = std::nullopt);
  void handle_line(const std::string& line, const CommandSink& commands);
  void answer(const Json& id, const std::optional<std::string>& id_literal, bool ok, const Json& payload);
  Status set_visible(std::string_view label, bool visible);

  std::istream& in_;
  std::ostream& out_;
  mutable std::mutex mu_;  // guards out_, windows_, roots_
  std::map<std::string, bool, std::less<>> windows_;  // label -> visible
  std::vector<std::filesystem::path> roots_;
  std::map<std::string, std::function<void()>, std::less<>> shortcuts_;  // by accelerator text
  std::function<void()> input_end_;
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  size_t pending_ = 0;
};

}  // namespace bm::shell
