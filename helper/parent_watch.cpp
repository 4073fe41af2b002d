// The parent watch: a pidfd of the parent, polled beside an eventfd that
// ends the watch.
#include "helper/parent_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace bm::helper {

ParentWatch::ParentWatch() {
  const pid_t parent = ::getppid();
  if (parent <= 1) return;
  parent_.reset(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)));
  // Gone before the watch began: by now this process has a new parent.
  if ((!parent_ && errno == ESRCH) || (parent_ && ::getppid() != parent)) {
    ::kill(::getpid(), SIGTERM);
    return;
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!parent_ || !wake_) return;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);  // the thread starts with this mask
  try {
    thread_ = std::thread([parent = parent_.get(), wake = wake_.get()] {
      for (;;) {
        pollfd fds[2] = {{parent, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          ::kill(::getpid(), SIGTERM);
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the helper runs unwatched, as it would without pidfds.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ParentWatch::~ParentWatch() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace bm::helper
