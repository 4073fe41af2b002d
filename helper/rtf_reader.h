// Our own RTF reader: the plain text of an RTF document as the user would see
// it (groups, control words, skipped destinations, code pages, Unicode escapes,
// binary data, table cells), with bounded nesting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::helper {

struct RtfLimits {
  // Groups nested deeper than this share the state of the deepest kept group;
  // the text inside them still comes out.
  std::size_t max_depth = 512;
};

// The document's text in UTF-8: paragraphs end in "\n", \line is U+2028, table
// cells and rows end in "\n". Fails when the bytes do not start an RTF document.
Result<std::string> rtf_plain_text(std::string_view bytes, const RtfLimits& limits = {});

}  // namespace bm::helper
