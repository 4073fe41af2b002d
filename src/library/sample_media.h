// The files of the built-in sample set, compiled into the program from
// src/library/samples (made by scripts/make-sample-notes).
#pragma once

#include <optional>
#include <string_view>

namespace bm::library {

// The sample set's JSON text.
std::string_view sample_set_text();
// The bytes of a file the sample set names; none for any other name.
std::optional<std::string_view> sample_file(std::string_view name);

}  // namespace bm::library
