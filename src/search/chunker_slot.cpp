// Lock-guarded holder of the installed chunker.
#include "search/chunker_slot.h"

#include <mutex>

namespace bm::search {

void ChunkerSlot::install(std::shared_ptr<const Chunker> chunker) {
  std::unique_lock guard(lock_);
  chunker_ = std::move(chunker);
}

std::shared_ptr<const Chunker> ChunkerSlot::installed() const {
  std::shared_lock guard(lock_);
  return chunker_;
}

}  // namespace bm::search
