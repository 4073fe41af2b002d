// One connection to the sound server (PulseAudio, or PipeWire through its
// PulseAudio service) on a threaded main loop, with the few blocking queries
// the helper needs: the defaults, the sources with their properties, a sink.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace bm::helper {

// How long a connection or one query waits for the sound server. A server
// that answers nothing for this long (frozen, or overloaded past use) counts
// as not answering, well before the client library's own 30 s.
inline constexpr std::chrono::milliseconds kPulseAnswerTimeout = std::chrono::seconds(3);

struct PulseServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct PulseSource {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;         // the server's name for it: the device's uid
  std::string description;  // the name a person reads
  bool is_monitor = false;  // the monitor of a sink: what it plays, not an input
  pa_sample_spec spec{};
  std::map<std::string, std::string> properties;
};

struct PulseSink {
  std::string name;
  std::string monitor_source;  // empty when the sink has none
};

// Holds the main loop's lock for a scope. Never taken on the loop's own thread.
class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class PulseConnection {
 public:
  // Connects without starting a server; fails when none answers in time.
  static Result<std::unique_ptr<PulseConnection>> connect(std::chrono::milliseconds timeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Replaces a connection the server dropped (it exited or restarted) with a
  // new one; does nothing while the connection stands. Streams of the old one
  // stay dead and must be opened again.
  Status reconnect(std::chrono::milliseconds timeout);
  // From now on every wait, in progress or to come, gives up at once: after a
  // stop nothing may hang on a server that stopped answering.
  void abandon();

  Result<PulseServerInfo> server_info();
  Result<std::vector<PulseSource>> sources();
  Result<std::optional<PulseSource>> source(const std::string& name);
  Result<std::optional<PulseSink>> sink(const std::string& name);

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Whether the connection still stands.
  bool good() const;
  // The server's text for the last failure on this connection.
  std::string last_error() const;
  // With the loop locked: waits for the operation to end and releases it;
  // false when the connection broke, the server did not answer within a few
  // seconds, or the connection was abandoned.
  bool wait(pa_operation* op);
  // With the loop locked: waits until `done()` holds; false when the time ran
  // out first or the connection was abandoned. Whatever wakes the loop (state
  // changes, signals) re-checks it.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  PulseConnection() = default;
  // With the loop locked: a new context, connected and ready within `timeout`.
  Status open_context(std::chrono::milliseconds timeout);
  // With the loop locked: why the last wait failed.
  AppError query_error() const;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // replaced only under the loop lock
  bool abandoned_ = false;         // guarded by the loop lock
};

}  // namespace bm::helper
