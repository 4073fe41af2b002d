// The `rtf-text` subcommand: an RTF file's text as trimmed, non-empty lines.
#pragma once

#include "helper/entry.h"

namespace bm::helper {

int run_rtf_text(const Invocation& inv);

}  // namespace bm::helper
