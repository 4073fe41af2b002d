// The platform layer the program runs on: a desktop shell (GTK + WebKitGTK)
// or a headless one (JSON Lines on stdin/stdout). Both deliver front-end calls
// to the program, carry events and channel messages to the pages, and run the
// setup hook once their loop is ready.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"

namespace bm::shell {

// One call from a page, as the shell received it.
struct IncomingCall {
  std::string command;
  std::variant<Json, BytesPayload> payload;
  std::string window;  // label of the calling window
  Responder responder;
  std::shared_ptr<ChannelSink> channels;
  // Arguments the request's text showed to be unreadable (a key given twice).
  ArgumentFaults argument_faults;
};

// Takes a call; false when no command has its name (the shell then answers
// "Command {} not found" itself).
using CommandSink = std::function<bool(IncomingCall)>;

// Runs once on the loop's thread before any page can call; an error ends the
// program through start_failure with "Failed to setup app: {}".
using SetupHook = std::function<Status()>;

class Shell : public EventEmitter, public WindowHost {
 public:
  // Lets the pages load files under this folder through the asset scheme.
  virtual Status allow_asset_root(const std::filesystem::path& root) = 0;
  // Shows the window (created hidden from the configuration) and focuses it.
  virtual Status show_window(std::string_view label) = 0;
  // Runs the event loop until it ends; returns the process exit status.
  virtual int run(SetupHook setup, CommandSink commands) = 0;
};

}  // namespace bm::shell
