// The helper watchdog: run_child's time limit with the helper's own message.
#include "core/helper_call.h"

#include <fmt/format.h>

namespace bm {

// Turns one helper call into a ChildSpec and ChildLimits, then leaves starting, feeding and
// killing the process to run_child. The time-out error is built up front from the same limit that
// run_child enforces, so message and deadline agree. Dividing by 1000.0 keeps fractions: 1500 ms
// reads as 1.5 seconds.
AppError helper_timeout_error(std::chrono::milliseconds limit) {
  return AppError::msg(fmt::format("the helper program did not answer within {} seconds",
                                   static_cast<double>(limit.count()) / 1000.0));
}

Result<ChildOutput> run_helper_call(const std::filesystem::path& helper, std::vector<std::string> args,
                                    std::string_view stdin_data, std::chrono::milliseconds limit,
                                    HelperStderr stderr_mode, const std::atomic<bool>* cancel,
                                    std::size_t max_stdout_bytes) {
  ChildSpec spec;
  spec.program = helper.string();
  spec.args = std::move(args);
  // With nothing to send, the helper gets /dev/null and reads end of file at once.
  spec.stdin_mode = stdin_data.empty() ? ChildStream::Null : ChildStream::Pipe;
  spec.stderr_mode = stderr_mode == HelperStderr::Keep ? ChildStream::Pipe : ChildStream::Null;
  ChildLimits limits;
  limits.timeout = limit;
  limits.timeout_error = helper_timeout_error(limit);
  limits.cancel = cancel;
  limits.max_stdout_bytes = max_stdout_bytes;
  return run_child(spec, stdin_data, limits);
}

}  // namespace bm
