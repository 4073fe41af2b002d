// The source adapters of this build, in their fixed order. The one place that
// knows every source folder; the framework in ingest/ only sees the
// SourceAdapter interface.
#pragma once

#include <vector>

#include "ingest/source_adapter.h"

namespace bm::sources {

// The adapters of this build, in their fixed order (local folder, Plaud,
// HiNotes, HiDock over USB, reMarkable cloud, reMarkable over USB, inq), each
// shared. Building never fails.
std::vector<ingest::AdapterPtr> build_source_adapters();

}  // namespace bm::sources
