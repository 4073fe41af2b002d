// Binds the commands that remove and repair notes: the Trash, deleting for
// good, the storage sweep, exclusions, line corrections and speaker names,
// and the sample notes.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "search/chunker_slot.h"

namespace bm::app {

// `chunker` is the workers' indexer slot, read when a correction re-indexes.
void bind_library_upkeep_commands(Dispatcher& dispatcher, std::shared_ptr<search::ChunkerSlot> chunker);

}  // namespace bm::app
