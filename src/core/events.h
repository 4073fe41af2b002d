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
};

}  // namespace bm
