// The one road out of a start-up that cannot go on: the message goes to
// standard error (and to the log as critical), and the process ends with 101.
#pragma once

#include <string_view>

namespace bm::shell {

// The exit status of every failed start.
inline constexpr int kStartFailureStatus = 101;

// Reports a fatal start-up error and answers the status to exit with.
[[nodiscard]] int start_failure(std::string_view message);

}  // namespace bm::shell
