// posix_spawn-based child processes: pipes are made close-on-exec so that a
// child started from another thread never inherits them, and every wait is a
// poll() against a deadline so no caller can hang on a stuck child.
#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

// Starts a program, feeds its input, collects its output up to a cap and reaps it, with no helper
// threads. spawn sets up pipes, signals, process group and environment; pump is then the single
// step that moves bytes both ways, and the writing, line reading and draining calls loop over it.
// await_exit has a similar loop that also watches for the child's end. run_child chains them in a
// fixed order: write, close the input, drain, wait. An empty descriptor means a stream that is
// closed or was not piped, and a recorded exit means the pid may no longer be signalled.
extern char** environ;

namespace bm {
namespace {

using Clock = std::chrono::steady_clock;

// How often a cancellable run looks at its flag.
constexpr std::chrono::milliseconds kCancelLook{50};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cast above cuts fractions off, so one is added to keep poll() from waking just before the
  // deadline: 5.7 ms left gives 6. Waits are capped at a minute, so callers must check the clock
  // again after a timeout.
  return left > 60'000 ? 60'000 : static_cast<int>(left) + 1;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Ties the two spawn structures to a scope, so each return from spawn, early ones included, frees
// them.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

bool passes(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    // A trailing star matches by prefix: "LC_*" lets LC_ALL and LC_TIME through. Other names must
    // match in full.
    if (!n.empty() && n.back() == '*') {
      if (name.starts_with(std::string_view(n).substr(0, n.size() - 1))) return true;
    } else if (name == n) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (!passes(spec.pass, name)) continue;
    bool changed = false;
    // Inherited variables that spec.env mentions are left out here, so a name does not appear
    // twice. With LANG=C inherited, an entry for LANG without a value removes it, and one with a
    // value replaces it below, whether or not spec.pass lists the name.
    for (const auto& [key, value] : spec.env) changed = changed || key == name;
    if (!changed) env.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.env) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// Writing to a pipe whose reader has gone raises SIGPIPE; it is blocked for
// this thread during the write and any pending one consumed, so the caller
// sees EPIPE whatever the process's disposition is.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The calls above may have changed errno, and pump decides by it whether the input is closed.
  errno = saved;
  return n;
}

}  // namespace

const std::vector<std::string>& child_base_variables() {
  static const std::vector<std::string> names = {"HOME", "USER", "LOGNAME", "PATH", "TMPDIR", "TZ",
                                                 "LANG", "LANGUAGE", "LC_*"};
  return names;
}

const std::vector<std::string>& child_desktop_variables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = child_base_variables();
    n.insert(n.end(), {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_COOKIE",
                       "PULSE_SINK", "PULSE_SOURCE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE",
                       "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"});
    return n;
  }();
  return names;
}

Result<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  ChildProcess child;
  SpawnActions sa;
  // The child's ends stay open until posix_spawn has returned and close when this function ends.
  // If the parent kept a write end of an output pipe, reading that pipe would not reach end of
  // stream.
  UniqueFd child_ends[3];
  UniqueFd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  const ChildStream modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ChildStream::Pipe) {
      // The two ends have separate status flags, so making the parent's end non-blocking below
      // leaves the child's reads and writes blocking as programs expect.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io_errno(errno, "pipe"));
      // The child reads fds[0] for stdin and writes fds[1] for its output.
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      if (i == 0) {
        child_ends[i] = std::move(read_end);
        *parent_ends[i] = std::move(write_end);
      } else {
        child_ends[i] = std::move(write_end);
        *parent_ends[i] = std::move(read_end);
      }
      // dup2 clears close-on-exec on the copy, so the child keeps descriptor i while the original
      // pipe ends close at exec.
      posix_spawn_file_actions_adddup2(&sa.actions, child_ends[i].get(), i);
      ::fcntl(parent_ends[i]->get(), F_SETFL, O_NONBLOCK);
    } else if (modes[i] == ChildStream::Null) {
      posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Carried out in the child before the program is executed, so a relative program path is looked
  // up from the new directory.
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.cwd->c_str());

  // The child starts with default signal handling and nothing blocked,
  // whatever this process ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // Its own process group, so a kill reaches whatever it starts in turn.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  // The attributes set above take effect only through these flags; a setter without its flag is
  // ignored.
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not grow or change after this. The environment
  // below follows the same rule.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return fail(AppError::io_errno(rc, fmt::format("could not start {}", spec.program)));
  child.pid_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exit_(std::move(o.exit_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      stdout_cap_(o.stdout_cap_),
      stderr_cap_(o.stderr_cap_),
      stdout_truncated_(o.stdout_truncated_),
      stderr_truncated_(o.stderr_truncated_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Assigning over a child that is still running kills and reaps it first, through the
    // destructor.
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Once the exit is recorded the id may belong to another process, so nothing is signalled.
  // Otherwise the blocking reap comes to an end because SIGKILL cannot be caught or ignored, and
  // it leaves no zombie behind.
  if (pid_ > 0 && !exit_) {
    ::kill(-pid_, SIGKILL);
    try_reap(true);
  }
}

// Only while the leader is unreaped: until then its id cannot name anyone
// else's group.
void ChildProcess::kill(int sig) {
  if (pid_ > 0 && !exit_) ::kill(-pid_, sig);
}

void ChildProcess::close_stdin() { in_.reset(); }

namespace {
// Clears the non-blocking flag set in spawn, so the new owner's reads wait for data instead of
// failing with EAGAIN.
UniqueFd blocking(UniqueFd fd) {
  if (fd) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}
}  // namespace

UniqueFd ChildProcess::release_stdout() { return blocking(std::move(out_)); }
UniqueFd ChildProcess::release_stderr() { return blocking(std::move(err_)); }

std::optional<ChildExit> ChildProcess::try_reap(bool block) {
  // A child can be reaped once, so the first result is kept and given to later callers. An empty
  // result means still running, no child, or a failed waitpid.
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  ChildExit ex;
  // A normal end sets code and a death by signal sets signal: exit(3) gives code 3, SIGKILL gives
  // signal 9.
  if (WIFEXITED(status)) ex.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ex.signal = WTERMSIG(status);
  exit_ = ex;
  return exit_;
}

// Reads until the pipe is empty or ended, so fd must be non-blocking or the last read would hang.
// Bytes past the cap are still read and then dropped, because a pipe left full would block the
// child.
void ChildProcess::read_into(UniqueFd& fd, std::string& into, std::size_t cap, bool& truncated) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      // With cap 100, 90 bytes held and 30 read, room is 10: ten bytes are kept and truncated is
      // set. The comparison keeps the unsigned subtraction from wrapping when more than cap is
      // already held.
      std::size_t room = into.size() < cap ? cap - into.size() : 0;
      std::size_t keep = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
      into.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();  // end of stream or a read error
    return;
  }
}

// Appends at most two entries from position n, so the caller's array needs that much space left.
ChildProcess::OutputSlots ChildProcess::watch_outputs(pollfd* fds, int& n) const {
  OutputSlots slots;
  if (out_) {
    slots.out = n;
    fds[n++] = {out_.get(), POLLIN, 0};
  }
  if (err_) {
    slots.err = n;
    fds[n++] = {err_.get(), POLLIN, 0};
  }
  return slots;
}

void ChildProcess::read_ready_outputs(const pollfd* fds, OutputSlots slots) {
  // Any event counts, not just POLLIN: on a hang-up the read finds the end of the stream and
  // closes the descriptor. Left open, it would make each later poll() return at once.
  if (slots.out >= 0 && fds[slots.out].revents) read_into(out_, stdout_, stdout_cap_, stdout_truncated_);
  if (slots.err >= 0 && fds[slots.err].revents) read_into(err_, stderr_, stderr_cap_, stderr_truncated_);
}

// One round of poll() and the transfers it allows. False means the deadline passed with nothing
// ready; true tells the caller to look at its own condition again, not that bytes have moved.
bool ChildProcess::pump(Clock::time_point deadline, std::string_view* pending_in) {
  pollfd fds[3];
  int n = 0;
  int in_slot = -1;
  if (pending_in && !pending_in->empty() && in_) {
    in_slot = n;
    fds[n++] = {in_.get(), POLLOUT, 0};
  }
  OutputSlots outputs = watch_outputs(fds, n);
  if (n == 0) return true;
  int ready = ::poll(fds, n, remaining_ms(deadline));
  if (ready < 0 && errno == EINTR) return true;
  // A timeout may only be the one-minute cap of remaining_ms, so the clock decides.
  if (ready <= 0) return Clock::now() < deadline;
  if (in_slot >= 0 && fds[in_slot].revents) {
    ssize_t w = write_no_sigpipe(in_.get(), pending_in->data(), pending_in->size());
    if (w > 0) {
      pending_in->remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      // The reader has gone, usually EPIPE. The input is closed here, and the writing loops report
      // it on their next turn.
      in_.reset();
    }
  }
  // Outputs are read even while input is being written. Otherwise a child blocked on a full output
  // pipe would stop reading, and both sides would wait for each other.
  read_ready_outputs(fds, outputs);
  return true;
}

Status ChildProcess::write_stdin(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    if (!in_) return fail(AppError::io(fmt::format("{} closed its input", pid_)));
    if (!pump(deadline, &data)) {
      return fail(AppError::io(fmt::format("writing to process {} timed out", pid_)));
    }
  }
  return {};
}

Result<ChildProcess::LineWait> ChildProcess::wait_for_line(std::chrono::milliseconds wait,
                                                           std::size_t max_line_bytes) {
  auto deadline = Clock::now() + wait;
  // Bytes before this position are known to hold no newline, so a long line arriving in pieces is
  // not searched from the start each time.
  std::size_t scanned = 0;
  for (;;) {
    auto nl = stdout_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = stdout_.substr(0, nl);
      stdout_.erase(0, nl + 1);
      return LineWait{std::move(line), false};
    }
    scanned = stdout_.size();
    // Applies to a line still without its newline. Output already cut by the cap fails too, since
    // the rest of the line is lost.
    if (stdout_.size() > max_line_bytes || stdout_truncated_) {
      return fail(AppError::io(fmt::format("process {} wrote a line over {} bytes", pid_, max_line_bytes)));
    }
    if (!out_) {
      if (stdout_.empty()) return LineWait{std::nullopt, true};
      // A last line without a newline is still delivered; the following call finds the buffer
      // empty and reports the end.
      return LineWait{std::exchange(stdout_, {}), false};
    }
    if (!pump(deadline, nullptr)) return LineWait{};
  }
}

Result<std::optional<std::string>> ChildProcess::read_line(std::chrono::milliseconds timeout,
                                                           std::size_t max_line_bytes) {
  BM_TRY(LineWait got, wait_for_line(timeout, max_line_bytes));
  if (got.line) return std::move(got.line);
  // An empty optional is the end of the output, while running out of time is an error.
  if (got.ended) return std::optional<std::string>();
  return fail(AppError::io(fmt::format("process {} did not answer in time", pid_)));
}

Result<std::size_t> ChildProcess::write_stdin_some(std::string_view data, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  std::string_view left = data;
  while (!left.empty()) {
    if (!in_) return fail(AppError::io(fmt::format("{} closed its input", pid_)));
    if (!pump(deadline, &left)) break;
  }
  // Running out of time is not an error here: the count says how much the pipe took, and the
  // caller goes on with the rest.
  return data.size() - left.size();
}

Status ChildProcess::drain(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Waits for the streams to end, not for the child. A process the child started can hold a pipe
  // open after the child itself has exited.
  while (out_ || err_) {
    if (!pump(deadline, nullptr)) {
      return fail(AppError::io(fmt::format("process {} did not finish its output in time", pid_)));
    }
  }
  return {};
}

std::optional<ChildExit> ChildProcess::await_exit(Clock::time_point deadline) {
  if (auto done = try_reap(false)) return done;
  // A pidfd lets poll() wake the moment the child ends; output keeps being
  // read meanwhile so a child blocked on a full pipe can still finish.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    // Reaping comes before the clock, so a child that ended right at the deadline still counts as
    // finished. Output may remain in the pipes at that point, which is why run_child drains first.
    if (auto done = try_reap(false)) return done;
    if (Clock::now() >= deadline) return std::nullopt;
    pollfd fds[3];
    int n = 0;
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    OutputSlots outputs = watch_outputs(fds, n);
    int wait_ms = remaining_ms(deadline);
    if (!pidfd && wait_ms > 10) wait_ms = 10;  // no pidfd: look again soon
    // Without a pidfd or an open output there is nothing to poll, so the loop sleeps instead of
    // spinning.
    int ready = n ? ::poll(fds, n, wait_ms) : (std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms)), 0);
    if (ready > 0) read_ready_outputs(fds, outputs);
  }
}

std::optional<ChildExit> ChildProcess::wait_without_kill(std::chrono::milliseconds wait) {
  return await_exit(Clock::now() + wait);
}

Result<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (auto done = await_exit(Clock::now() + timeout)) return *done;
  ::kill(-pid_, SIGKILL);
  try_reap(true);
  return fail(AppError::io(fmt::format("process {} did not end in time and was killed", pid_)));
}

std::string ChildProcess::take_stdout() { return std::exchange(stdout_, {}); }

Result<ChildOutput> run_child(const ChildSpec& spec, std::string_view stdin_data, const ChildLimits& limits) {
  auto child = ChildProcess::spawn(spec);
  if (!child) return fail(child.error());
  child->set_output_caps(limits.max_stdout_bytes, limits.max_stderr_bytes);
  // One deadline covers all phases: of 5000 ms, a write that takes 2000 leaves 3000 for draining
  // and exit together.
  auto deadline = Clock::now() + limits.timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
  };
  const std::string name = base_name(spec.program);
  auto timed_out = [&] {
    if (limits.timeout_error) return *limits.timeout_error;
    return AppError::io(fmt::format("{} did not finish within {} ms", name, limits.timeout.count()));
  };
  // A run that can be cancelled waits in short slices and looks at the flag
  // between them; the child is killed on the way out (its destructor).
  auto cancelled = [&] { return limits.cancel && limits.cancel->load(); };
  // With a cancel flag and 3000 ms left a slice is 50 ms; with 20 ms left it is 20.
  auto slice = [&] { return limits.cancel ? std::min(left(), kCancelLook) : left(); };
  if (spec.stdin_mode == ChildStream::Pipe) {
    // A child that exits without reading its input is not an error here; its
    // exit status tells the caller what happened.
    for (std::string_view rest = stdin_data; !rest.empty();) {
      auto written = child->write_stdin_some(rest, slice());
      if (!written) break;
      rest.remove_prefix(*written);
      if (cancelled()) return fail(AppError::cancelled());
      if (!rest.empty() && left().count() == 0) {
        child->kill(SIGKILL);
        return fail(timed_out());
      }
    }
    // Gives the child its end of input; a program that reads to the end would otherwise not
    // finish, and the drain below would run out of time.
    child->close_stdin();
  }
  // A failed drain here means only that the slice is over. What was read stays in the child's
  // buffers and the next call carries on, until the flag or the overall deadline stops it.
  while (!child->drain(slice())) {
    if (cancelled()) return fail(AppError::cancelled());
    if (left().count() == 0) return fail(timed_out());
  }
  std::optional<ChildExit> exit;
  // Still needed after the drain, since a child can close its outputs and go on running.
  while (!(exit = child->wait_without_kill(slice()))) {
    if (cancelled()) return fail(AppError::cancelled());
    if (left().count() == 0) return fail(timed_out());
  }
  ChildOutput out;
  out.exit = *exit;
  out.stdout_truncated = child->stdout_truncated();
  out.stderr_truncated = child->stderr_truncated();
  out.stdout_text = child->take_stdout();
  out.stderr_text = child->stderr_text();
  return out;
}

}  // namespace bm
