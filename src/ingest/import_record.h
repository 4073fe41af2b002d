// Recording material that arrives outside a sync (dropped files, a podcast
// episode): one item per transaction through the same recording step the
// sync jobs use, the podcast tag, and the report the import commands answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "ingest/source_adapter.h"
#include "store/archive_db.h"
#include "store/sources.h"

namespace bm::ingest {

// The id of the built-in source dropped files and podcast episodes go to.
inline constexpr std::string_view kDroppedFilesSource = "local-folder";

struct RecordedItem {
  std::optional<std::string> doc_id;  // none when it went into no document (excluded)
  bool already_had = false;           // excluded, or a note of it existed (here or in another folder source)
  store::Modality modality = store::Modality::Audio;
};

// The active job keys under one lock hold, then the item and its location in
// a transaction of its own under another; a failure rolls back everything of
// the item.
Result<RecordedItem> record_remote_item_in_transaction(store::ArchiveDb& db,
                                                       const store::Source& source,
                                                       const RemoteItem& item);

// One path that was not imported, with its own reason.
struct PathProblem {
  std::string path;
  std::string problem;
  bool operator==(const PathProblem&) const = default;
};

struct ImportReport {
  uint64_t imported = 0;
  uint64_t watched_folders = 0;
  uint64_t folder_sync_queued = 0;
  std::optional<std::string> folder_sync_problem;
  uint64_t already_had = 0;
  uint64_t skipped = 0;
  std::optional<std::string> problem;  // the first failure's message
  // Every skipped path in the order given, each with its own message: one
  // problem text cannot say why each file of a mixed drop was refused.
  std::vector<PathProblem> problems;
  bool operator==(const ImportReport&) const = default;
};

// {"imported","watchedFolders","folderSyncQueued","folderSyncProblem",
//  "alreadyHad","skipped","problem","problems"} in that order; each of
// "problems" is {"path","problem"}.
Json serialize_import_report(const ImportReport& report);

}  // namespace bm::ingest
