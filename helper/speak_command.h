// The "speak" subcommand: "voices" lists the installed voices, "render" speaks
// standard input into a WAV file with a timing mark per word, "preview"
// speaks standard input through the default output.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "helper/audio_line_out.h"
#include "helper/entry.h"

namespace bm::helper {

// The arguments after "speak"; returns the exit status.
int run_speak(const std::vector<std::string>& args, std::istream& in, LineOut& out);

// The entry's body: standard input and output.
int speak_subcommand(const Invocation& invocation);

}  // namespace bm::helper
