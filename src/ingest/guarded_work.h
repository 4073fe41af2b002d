// Device and network work of the adapters and their commands runs on a
// thread of its own; an exception escaping it (a library fault, memory) must
// reach the waiting caller as that operation's own words, never unwind
// through the job or the command.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/log.h"

namespace bm::ingest {

// work() as it answered, or Msg `stopped` (such as "HiNotes sync stopped
// unexpectedly.") when it threw; what was thrown goes to the log only.
// Memory running out is said as that.
template <typename F>
auto run_guarded(std::string_view stopped, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    AppError thrown = error_from_thrown(std::current_exception());
    if (thrown.is(ErrorKind::OutOfMemory)) return fail(std::move(thrown));
    bm::log::get("brindlemoor.ingest")->error("{} ({})", stopped, thrown.text());
  }
  return fail(AppError::msg(std::string(stopped)));
}

}  // namespace bm::ingest
