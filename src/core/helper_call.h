// Calls of the helper program from the main program, under one watchdog: a
// helper that has not finished within its limit (300 seconds unless a caller
// shortens it) is killed with its process group, and the call fails with one
// message the callers can recognise and show.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/child_process.h"

namespace bm {

inline constexpr std::chrono::milliseconds kHelperAnswerLimit{300'000};

// The longest reply line of one PDF page's text: the helper keeps a page's
// reply under 256 MiB (a page read to its most characters on short lines).
inline constexpr std::size_t kMaxPageTextReply = 260u << 20;

// "the helper program did not answer within {} seconds".
AppError helper_timeout_error(std::chrono::milliseconds limit);

// What becomes of the helper's standard error: dropped, or kept for callers
// that show its complaint.
enum class HelperStderr { Drop, Keep };

// Runs the helper with the arguments (its environment limited to the base
// variables), gives it `stdin_data`, and collects its output. Failures: Io
// when it cannot be started, helper_timeout_error once `limit` has passed,
// Cancelled (the helper killed) once `cancel` is set. Standard output past
// `max_stdout_bytes` is not kept.
Result<ChildOutput> run_helper_call(const std::filesystem::path& helper, std::vector<std::string> args,
                                    std::string_view stdin_data = {},
                                    std::chrono::milliseconds limit = kHelperAnswerLimit,
                                    HelperStderr stderr_mode = HelperStderr::Drop,
                                    const std::atomic<bool>* cancel = nullptr,
                                    std::size_t max_stdout_bytes = 64u << 20);

}  // namespace bm
