// The one entry shared by the libFuzzer target and the corpus replay test:
// runs identifier extraction and date reading over arbitrary bytes and checks
// what comes back. Returns a description of the first broken rule, if any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bm::fuzz {

std::optional<std::string> check_search_text(const uint8_t* data, size_t size);

}  // namespace bm::fuzz
