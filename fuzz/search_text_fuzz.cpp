// libFuzzer target over identifier extraction and date reading.
#include <cstdio>
#include <cstdlib>

#include "search_text_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto problem = bm::fuzz::check_search_text(data, size)) {
    std::fprintf(stderr, "search text check failed: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
