// The JSON layout of exported notes: two-space indentation, every object's
// keys in byte order at every depth, and numbers in one fixed form, so a note
// renders to the same bytes on every run (rule runs compare hashes).
#pragma once

#include <string>

#include "core/json.h"

namespace bm::export_ {

// A double in its shortest round-trip digits: positional with at least one
// decimal ("1.0", "0.00001") for 0 and magnitudes in [1e-5, 1e16), otherwise
// exponent form without "+" ("1e-6", "2.5e-7", "1e16"); not finite is "null".
std::string export_number_text(double v);

// The whole document, without a trailing line feed.
std::string write_export_json(const Json& value);

}  // namespace bm::export_
