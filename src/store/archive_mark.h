// A cheap test of whether anything in the archive changed between two looks:
// work planned from what it read under one hold of the archive lock and
// carried out under a later one asks whether the archive moved in between.
#pragma once

#include <cstdint>
#include <optional>

#include "core/app_error.h"

namespace bm::store {

class Connection;

// Rows written through the archive connection (not to its own temporary
// tables: see ScratchWrites), commits by other connections,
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

// The mark beside the archive file's version as this connection's pager
// counts it (every commit to the file, this connection's and others'),
// outside any transaction. While either stands, the file reads as it did:
// the mark moves with rows written and then rolled back, and the file's
// version with a commit that wrote nothing, which the index sweep makes in
// each still turn; each alone would let numbers kept from the archive go
// soon after they were read. Once one of them shows the file unchanged, the
// other is taken as it is now (see reads_as_at).
struct FileMark {
  ArchiveMark archive;
  int64_t file_version = -1;
};

// The mark now; none inside a transaction, whose writes may yet roll back.
Result<std::optional<FileMark>> file_mark(Connection& conn);
// Whether the archive file reads now as it did at `then`.
bool reads_as_at(const FileMark& then, const FileMark& now);
// reads_as_at, and when it does, `kept` taken on to `now` (so that the next
// look compares with the mark as it stands).
bool still_reads_as(FileMark& kept, const FileMark& now);

}  // namespace bm::store
