// The main program's start-up.
#pragma once

#include <chrono>

namespace bm::app {

// At the end of headless input, running answers get this long to finish;
// then they are cancelled as closing the window cancels them. Answers have no
// silence limit, so without a bound a stalled server would hold the exit.
inline constexpr std::chrono::seconds kAnswerDrainLimit{10};

// Captures the local UTC offset, installs the logger and runs the program;
// returns the process exit status.
int run_app(int argc, char** argv);

}  // namespace bm::app
