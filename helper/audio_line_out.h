// Where the recorder and the speech subcommand write their JSON lines: the
// process's stdout through the shared reply protocol, or a stream (tests).
// Either way every line is written whole under the process-wide stdout lock,
// so lines from audio threads, timers and the control reader never interleave.
#pragma once

#include <ostream>
#include <string_view>

#include "core/json.h"

namespace bm::helper {

class LineOut {
 public:
  // Standard output, the way every subcommand replies.
  LineOut() = default;
  explicit LineOut(std::ostream& out) : stream_(&out) {}
  LineOut(const LineOut&) = delete;
  LineOut& operator=(const LineOut&) = delete;

  // One compact line, flushed at once. Callers may hold a component lock while
  // printing; the stdout lock is always the innermost.
  void print(const Json& line);
  // The error line {"type":"error","message":...}; returns the exit status 1.
  int fail(std::string_view message);

 private:
  std::ostream* stream_ = nullptr;
};

}  // namespace bm::helper
