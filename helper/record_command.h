// The "record" subcommand: permissions, request-microphone, devices, and
// "start", which runs one recording steered by control lines on standard
// input and stopped by "stop", end of input or SIGINT/SIGTERM/SIGHUP.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "helper/audio_line_out.h"
#include "helper/entry.h"

namespace bm::helper {

// The arguments after "record"; returns the exit status.
int run_record(const std::vector<std::string>& args, std::istream& in, LineOut& out);

// The entry's body: standard input and output.
int record_subcommand(const Invocation& invocation);

}  // namespace bm::helper
