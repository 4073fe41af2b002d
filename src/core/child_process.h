// Child processes started with posix_spawn from an argv (never a shell), with
// pipes for stdin/stdout/stderr, a time limit on every wait and caps on what is
// kept of their output. Both programs use it for every tool they start.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm {

// What to do with one of the child's standard streams.
enum class ChildStream {
  Pipe,     // a pipe to this process
  Null,     // /dev/null
  Inherit,  // this process's own stream
};

// The variables of ours every child receives: locale, time zone, home,
// program search path and temporary folder. A name ending in "*" passes every
// variable it begins. Nothing else is inherited, so no secret or token in our
// environment reaches a tool.
const std::vector<std::string>& child_base_variables();
// The base, plus what the helper needs to reach the sound server, the display
// and the session bus.
const std::vector<std::string>& child_desktop_variables();

struct ChildSpec {
  std::string program;             // path of the executable (no PATH search)
  std::vector<std::string> args;   // arguments after argv[0], which is `program`
  // Settings on top of the passed variables: a value sets the variable,
  // nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The names of our variables the child receives (see child_base_variables).
  std::vector<std::string> pass = child_base_variables();
  std::optional<std::string> cwd;  // working directory; unset keeps ours
  ChildStream stdin_mode = ChildStream::Pipe;
  ChildStream stdout_mode = ChildStream::Pipe;
  ChildStream stderr_mode = ChildStream::Pipe;
};

struct ChildExit {
  std::optional<int> code;         // exit status when it exited normally
  std::optional<int> signal;       // the signal that ended it otherwise
  bool success() const { return code && *code == 0; }
};

// A running child, the leader of a process group of its own. A time-out, kill()
// and destroying one that still runs signal the whole group, so what the child
// started goes with it; no child outlives the object that started it.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes every byte to the child's stdin, reading its output meanwhile so a
  // chatty child cannot dead-lock us. Fails when the child closed its stdin or
  // the time runs out.
  Status write_stdin(std::string_view data, std::chrono::milliseconds timeout);
  void close_stdin();

  // The next stdout line without its "\n"; nullopt once stdout has ended (a last
  // line without "\n" is still returned). Fails on time-out, or when a line grows
  // past max_line_bytes.
  Result<std::optional<std::string>> read_line(std::chrono::milliseconds timeout,
                                               std::size_t max_line_bytes = 16u << 20);

  // What waiting a while for a line gave: a line, the end of stdout, or
  // neither yet (whatever arrived stays for the next call).
  struct LineWait {
    std::optional<std::string> line;
    bool ended = false;
  };
  // read_line for callers that look at something else between waits: running
  // out of `wait` is no error. Fails when a line grows past max_line_bytes.
  Result<LineWait> wait_for_line(std::chrono::milliseconds wait, std::size_t max_line_bytes = 16u << 20);

  // Writes what the child takes of `data` within `wait`, reading its output
  // meanwhile; the count written (0 when it took nothing). Fails once the
  // child closed its stdin.
  Result<std::size_t> write_stdin_some(std::string_view data, std::chrono::milliseconds wait);

  // Reads stdout and stderr to their end; output past the caps is dropped and
  // flagged. Fails on time-out.
  Status drain(std::chrono::milliseconds timeout);

  // Waits for the child to end; on time-out its group is killed and the wait
  // fails.
  Result<ChildExit> wait(std::chrono::milliseconds timeout);
  // Waits up to `wait` for the child to end, killing nothing: its exit, or
  // none while it still runs.
  std::optional<ChildExit> wait_without_kill(std::chrono::milliseconds wait);
  // Signals the child's process group.
  void kill(int sig);
  // Whether the child has been reaped (by wait).
  bool reaped() const { return exit_.has_value(); }

  // Hands a pipe end over to the caller, switched to blocking I/O, for a
  // thread of its own to read or write; this object no longer touches it.
  // An empty descriptor when the stream is not a pipe (or was taken).
  UniqueFd release_stdout();
  UniqueFd release_stderr();

  // What was read of stdout without being handed out by read_line, and of stderr.
  std::string take_stdout();
  const std::string& stderr_text() const { return stderr_; }
  bool stdout_truncated() const { return stdout_truncated_; }
  bool stderr_truncated() const { return stderr_truncated_; }

  void set_output_caps(std::size_t stdout_cap, std::size_t stderr_cap) {
    stdout_cap_ = stdout_cap;
    stderr_cap_ = stderr_cap;
  }

 private:
  ChildProcess() = default;
  // One round of waiting for any open stream; false when the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline, std::string_view* pending_in);
  void read_into(UniqueFd& fd, std::string& into, std::size_t cap, bool& truncated);
  // Where stdout and stderr sit in a poll set (-1: not watched).
  struct OutputSlots {
    int out = -1;
    int err = -1;
  };
  OutputSlots watch_outputs(pollfd* fds, int& n) const;
  void read_ready_outputs(const pollfd* fds, OutputSlots slots);
  std::optional<ChildExit> try_reap(bool block);
  std::optional<ChildExit> await_exit(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  std::optional<ChildExit> exit_;
  UniqueFd in_, out_, err_;
  std::string stdout_, stderr_;
  std::size_t stdout_cap_ = 64u << 20;
  std::size_t stderr_cap_ = 1u << 20;
  bool stdout_truncated_ = false;
  bool stderr_truncated_ = false;
};

struct ChildLimits {
  std::chrono::milliseconds timeout{60'000};  // for the whole run
  std::size_t max_stdout_bytes = 64u << 20;
  std::size_t max_stderr_bytes = 1u << 20;
  // What a run that outlives `timeout` fails with, in place of the Io error
  // "{program} did not finish within {} ms"; the child is killed either way.
  std::optional<AppError> timeout_error;
  // Looked at while the child runs: once set, the child is killed and the run
  // fails with Cancelled. Null: the run is never cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct ChildOutput {
  ChildExit exit;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Starts the child, gives it `stdin_data` (then closes its stdin), collects its
// output and waits for it, all within limits.timeout; past that, or once
// limits.cancel is set, it is killed and the run fails.
Result<ChildOutput> run_child(const ChildSpec& spec, std::string_view stdin_data,
                              const ChildLimits& limits = {});

}  // namespace bm
