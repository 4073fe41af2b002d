// The main program's start-up.
#pragma once

namespace bm::app {

// Captures the local UTC offset, installs the logger and runs the program;
// returns the process exit status.
int run_app(int argc, char** argv);

}  // namespace bm::app
