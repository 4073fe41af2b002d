// What the core needs of the shell to reach the page: events to every window
// or one, and opening the run-time windows. The desktop and headless shells
// implement it; workers and command bodies hold it without knowing which.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"

namespace bm {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // target: a window label, or nullopt for every window.
  virtual Status emit(std::string_view event, const std::optional<std::string>& target,
                      const Json& payload) = 0;
};

// A script a remote window runs at the start of every page it loads, in its
// top frame only, inside a script world of its own: it shares the page's
// document and storage but not its variables, so the page can neither read
// nor replace what the script holds.
struct PageScript {
  std::string source;
  std::string world;  // the world's name; not empty
};

// Asked before each navigation of a remote window (any frame, redirects and
// new-window requests included): the address about to load and the address
// the window shows now ("" before the first page). False refuses it. Runs on
// the shell's event thread.
using NavigationHandler = std::function<bool(const std::string& address, const std::string& current)>;

// The windows the core opens at run time ("queue", "clip-capture", sign-in
// windows). `url` is a page of the program ("index.html?queue=1") or, for a
// sign-in window, a remote address (which then gets no command bridge).
struct WindowRequest {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool always_on_top = false;
  bool visible = true;
  // Remote windows only.
  std::optional<PageScript> page_script;
  NavigationHandler on_navigation;
  // Called once, on the shell's event thread, when the window this request
  // opened goes away (closed by the user, by close_window, or at the end of
  // the program). A request that opens nothing because a window with its
  // label is already open gets the call at once: every accepted request hears
  // exactly once that its window is gone. A refused request (open_window
  // failed) never gets it. The handlers are released after the call.
  std::function<void()> on_closed;
};

// The answer path of one front-end call: ok with the result, or an error
// answer (a JSON string).
using Responder = std::function<void(bool ok, const Json& payload)>;

// A raw byte body, which no command accepts.
struct BytesPayload {
  std::string bytes;
};

// Arguments the request's text already showed to be unreadable, by argument
// key, with the reader's description ("duplicate field `kinds`"). The
// argument reader answers with it when the command reads that key.
using ArgumentFaults = std::map<std::string, std::string, std::less<>>;

// Where a command's channel messages go: the shell delivers them to the page
// that passed the channel.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void send(int64_t channel_id, const Json& message) = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Shows and focuses the window when it exists, else creates it.
  virtual Status open_window(const WindowRequest& request) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Closes the window for good (its close notice runs); no window with that
  // label is not an error.
  virtual Status close_window(std::string_view label) = 0;
};

}  // namespace bm
