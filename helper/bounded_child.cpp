// The child is forked, not started afresh: it finds the PDF open and its page
// loaded. Everything it makes comes back through a pipe read while it runs.
#include "helper/bounded_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "core/unique_fd.h"

namespace bm::helper {
namespace {

// The process's address space now, in bytes.
int64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

BoundedRun run_bounded(int64_t allowance, std::size_t max_output, const std::function<int(int fd)>& work) {
  BoundedRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t parent = ::getpid();
  const int64_t limit = address_space_bytes() + allowance;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    read_end.reset();
    // The child goes with the helper, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    rlimit as{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_AS, &as);
    ::_exit(work(write_end.get()));
  }
  write_end.reset();
  bool too_long = false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.output.size() + static_cast<std::size_t>(n) > max_output) {
      too_long = true;
      ::kill(pid, SIGKILL);
      break;
    }
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return BoundedRun{};
  }
  if (too_long) return BoundedRun{};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.end = BoundedRun::End::Done;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && !run.output.empty()) {
    run.end = BoundedRun::End::Failed;
  } else {
    run.end = BoundedRun::End::Died;
    run.output.clear();
  }
  return run;
}

}  // namespace bm::helper
