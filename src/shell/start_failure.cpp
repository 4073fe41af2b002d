// Fatal start-up errors: logged first, so a log read alone still shows why the
// program ended, then written plainly to standard error where the person or
// script that started it looks.
#include "shell/start_failure.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/log.h"

namespace bm::shell {

int start_failure(std::string_view message) {
  auto log = log::get("brindlemoor.app");
  log->critical("start-up failed error={}", message);
  log->flush();
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  return kStartFailureStatus;
}

}  // namespace bm::shell
