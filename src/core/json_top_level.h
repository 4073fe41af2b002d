// The "id" of a JSON-RPC style text that the strict reader refused: the top
// level of an object is walked by its brackets and quotes alone, so a fault
// inside another member (a number out of range, a lone surrogate, nesting
// past the reader's limit) still lets the caller answer with the id it sent.
// Shared by the headless shell and the helper's tool server bridge.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json.h"

namespace bm {

// The member "id" when the text is one JSON object at its top level; null when
// it is no such object, has no "id" or its id is itself unreadable.
// With `cut`, the text is the start of a longer one that was not kept whole:
// an id whose member ends before the cut is taken, whatever follows.
Json top_level_id(std::string_view text, bool cut = false);

// The largest message the tool server reads, and so the largest the bridge
// passes on to it.
inline constexpr size_t kToolServerBodyLimit = 1'048'576;

}  // namespace bm
