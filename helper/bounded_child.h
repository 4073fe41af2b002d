// Work on one PDF page in a child process under an address-space limit: what
// a page costs (drawing it, laying out its text) is bounded whatever the PDF
// claims, and a page past the bound ends the child, not the helper's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bm::helper {

struct BoundedRun {
  enum class End {
    Done,    // the work returned 0
    Failed,  // it returned 1; `output` is its message
    Died,    // it ran out of memory, or ended any other way
  };
  End end = End::Died;
  std::string output;  // what the work wrote to its descriptor
};

// Runs `work` in a child limited to the address space the process holds now
// plus `allowance` bytes. `work` writes its result (a reply line, or a
// failure's message) to the descriptor it is given and returns its exit
// status. Output past `max_output` bytes ends the child and counts as Died.
BoundedRun run_bounded(int64_t allowance, std::size_t max_output, const std::function<int(int fd)>& work);

}  // namespace bm::helper
