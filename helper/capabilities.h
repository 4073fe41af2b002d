// The `capabilities` subcommand: what this machine offers the main program.
#pragma once

#include "core/json.h"
#include "helper/entry.h"

namespace bm::helper {

// The one "capabilities" reply object.
Json capabilities_line(const LanguageModel& model);
int run_capabilities(const Invocation& inv);

}  // namespace bm::helper
