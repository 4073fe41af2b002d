// A cheap test of whether anything in the archive changed between two looks:
// work planned from what it read under one hold of the archive lock and
// carried out under a later one asks whether the archive moved in between.
#pragma once

#include <cstdint>

#include "core/app_error.h"

namespace bm::store {

class Connection;

// Rows written through the archive connection, commits by other connections,
// and the schema's version: while none of them moves, nothing read from the
// archive can read differently.
struct ArchiveMark {
  int64_t changes = 0;
  int64_t data_version = 0;
  int64_t schema_version = 0;
  bool operator==(const ArchiveMark&) const = default;
};

// The mark now. The caller holds the archive lock.
Result<ArchiveMark> archive_mark(Connection& conn);

}  // namespace bm::store
