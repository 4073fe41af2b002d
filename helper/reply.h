// The reply protocol every subcommand shares: one compact JSON object per
// stdout line, flushed at once, and the one error line with exit status 1;
// and reading a request from stdin.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace bm::helper {

// The process-wide stdout lock; writers on several threads hold it from
// serialising a line to flushing it, so lines never interleave.
std::mutex& out_lock();

// Writes `line` as one line of stdout and flushes, holding the stdout lock.
void write_line(const Json& line);
// The same for text that already is one JSON line (no line feed inside).
void write_raw_line(std::string_view text);

// Writes {"type":"error","message":message} (without taking the lock) and
// returns the exit status 1, for `return fail(...)` from a body.
int fail(std::string_view message);
// The same, ending the process at once; for code that cannot return to its body.
[[noreturn]] void fail_now(std::string_view message);

// The whole of stdin, for subcommands that take one request.
std::string read_all_stdin();

}  // namespace bm::helper
