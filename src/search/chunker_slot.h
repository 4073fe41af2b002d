// The slot that holds the installed Chunker: filled once when the workers
// start, read by the index worker's sweep and by single-document reindexing.
#pragma once

#include <memory>
#include <shared_mutex>

#include "search/chunk.h"

namespace bm::search {

class ChunkerSlot {
 public:
  void install(std::shared_ptr<const Chunker> chunker);
  // A reference of the caller's own, so the chunker stays alive through its
  // use even when the slot is refilled; empty before installation.
  std::shared_ptr<const Chunker> installed() const;

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const Chunker> chunker_;
};

}  // namespace bm::search
