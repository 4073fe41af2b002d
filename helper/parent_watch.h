// The helper ends with the program that started it. The main program starts
// each helper in a process group of its own, so a signal that kills the main
// program does not reach it, and a helper drawing a page or reading text
// aloud would run on for nothing. Parent death is watched per process through
// a pidfd: PR_SET_PDEATHSIG would fire when the starting thread ends, and the
// main program starts helpers from short-lived threads.
#pragma once

#include <thread>

#include "core/unique_fd.h"

namespace bm::helper {

// Watches the parent process from its own thread, with every signal blocked
// there so signals meant for the subcommand's threads reach them. When the
// parent ends, SIGTERM goes to this process: the recorder takes it as a stop,
// every other subcommand ends by it. Does nothing when the parent cannot be
// watched (no pidfd support, or no parent: the process leads a namespace).
class ParentWatch {
 public:
  ParentWatch();
  // Stops watching and joins the thread.
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

 private:
  UniqueFd parent_;
  UniqueFd wake_;
  std::thread thread_;  // polls parent_ and wake_; owned and joined here
};

}  // namespace bm::helper
