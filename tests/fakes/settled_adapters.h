// The program's source adapters with a folder walk whose clock runs a settle
// period ahead, so every file a test wrote before a sync counts as settled
// (a real walk leaves files changed in the last few seconds for later).
#pragma once

#include <memory>
#include <vector>

#include "core/clock.h"
#include "sources/folder/folder_adapter.h"
#include "sources/source_adapters.h"

namespace bm::testing {

inline std::vector<ingest::AdapterPtr> settled_source_adapters() {
  std::vector<ingest::AdapterPtr> adapters;
  for (auto& adapter : sources::build_source_adapters())
    if (adapter->kind() != store::SourceKind::LocalFolder) adapters.push_back(adapter);
  adapters.push_back(std::make_shared<ingest::LocalFolderAdapter>(
      ingest::FolderWalkTimes{[] { return unix_millis_now() + ingest::kFolderSettleMs; }}));
  return adapters;
}

}  // namespace bm::testing
