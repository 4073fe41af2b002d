// The library filter and sort as command arguments: the one reader every
// command that takes a "filter" or "sort" uses, so each fault is worded as
// that command's argument error.
#pragma once

#include <optional>

#include "app/command_call.h"
#include "store/library_filter.h"

namespace bm::app {

// "filter": absent or null is no filter.
Result<std::optional<store::LibraryFilter>> library_filter_arg(const CommandCall& call);
// "sort": absent or null is no sort; otherwise one of the four sort texts.
Result<std::optional<store::LibrarySort>> library_sort_arg(const CommandCall& call);

}  // namespace bm::app
