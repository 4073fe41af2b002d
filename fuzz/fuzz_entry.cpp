// The libFuzzer entry of every target in fuzz_checks.h: the build names the
// check (BM_FUZZ_CHECK); a broken rule aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto problem = bm::fuzz::BM_FUZZ_CHECK(data, size)) {
    std::fprintf(stderr, "check failed: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
