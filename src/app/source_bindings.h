// Binds the sources view's commands (the list, per-source switches and
// choices, syncs, sending permissions, watched folders, clearing a source)
// to their handlers in src/settings, src/sources/folder (watched folders) and
// src/ingest (a source's sync).
#pragma once

#include <memory>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "ingest/source_registry.h"

namespace bm::app {

// A registry of its own for one piece of work: fresh adapters, the program's
// archive and media folder. Dropped when the work is done.
std::unique_ptr<ingest::SourceRegistry> source_registry_from_state(const AppState& state);

// `events` carries the "archive-changed" that follows switching a source.
void bind_source_commands(Dispatcher& dispatcher, std::shared_ptr<EventEmitter> events);

}  // namespace bm::app
