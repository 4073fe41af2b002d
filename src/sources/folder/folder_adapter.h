// The adapter of a watched folder: each sync walks the source's folders, picks
// the audio files and documents that are new since the last complete walk and
// stores up to 64 of them per call, leaving a cursor to resume from. Nothing
// here touches the archive or the network; the sync job records the items.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "ingest/import_classify.h"
#include "ingest/source_adapter.h"

namespace bm::ingest {

inline constexpr size_t kFolderBatchSize = 64;
// Files of a batch stored side by side.
inline constexpr unsigned kFolderCopyThreads = 8;
// The least time between two progress reports of one batch (its last file is
// always reported).
inline constexpr std::chrono::milliseconds kFolderReportEvery{100};
// Levels walked below and including a configured folder.
inline constexpr int kFolderWalkLevels = 25;
// A file whose status changed this recently may still be being written (a
// recorder or a copy in progress): a walk passes it over, keeps its
// watermark below it so that a later walk lists it again, and tells the sync
// when the youngest such file will have settled.
inline constexpr int64_t kFolderSettleMs = 3000;
// How long past the moment the youngest such file settles the sync looks
// again, so that the walk then made finds it settled whatever the rounding.
inline constexpr int64_t kFolderSettleSlackMs = 50;

// Where a folder source's walks stand. Paths are kept as text with bytes that
// are not UTF-8 replaced, so the stored cursor is always valid JSON.
// File times are arrival times (a file's status change time, see
// FolderWalkTimes), and a walk never moves its watermark past the moment it
// started, less the few seconds a file is left to settle.
struct FolderCursor {
  int64_t done_through_ms = 0;     // newest file time of the last complete walk
  std::optional<std::string> at;   // last file handled by an unfinished walk
  int64_t pending_through_ms = 0;  // newest file time of that walk, fixed at its start
  std::optional<std::vector<std::string>> covered;  // folders the last complete walk went through
  bool operator==(const FolderCursor&) const = default;
};

// Lenient: missing keys take their defaults, the four values may come as an
// array in field order, and anything else reads as the default cursor.
FolderCursor read_folder_cursor(const std::optional<std::string>& text);
// {"done_through_ms","at","pending_through_ms","covered"} in that order.
std::string write_folder_cursor(const FolderCursor& cursor);

// Adds the import candidates under `folder` (depth 0 for a configured
// folder): names starting with "." are passed over, links never followed,
// folders and entries that cannot be read skipped silently, and nothing
// deeper than kFolderWalkLevels levels is looked at. File names are bytes.
void walk_import_folder(const std::filesystem::path& folder, int depth,
                        std::vector<ImportCandidate>& out);

// How a walk tells time.
struct FolderWalkTimes {
  std::function<int64_t()> now = unix_millis_now;  // wall clock in Unix ms, read as a call starts
  // Whether a file's status change time is its arrival (and tells whether it
  // is still being written). Only tests of the watermark over set
  // modification times turn it off, using those: nothing can set a change
  // time.
  bool change_time_counts = true;
};

// A sync walks the folders once per walk: each call of an unfinished walk
// would walk, sort and filter the whole tree again to find its place, so the
// adapter keeps what is left of the walk for the call that resumes it with
// the cursor it handed out (same source, same folders, within a minute).
// A walk passes over files changed in the last few seconds (they may still
// be being written: the batch counts them and says when to look again, and
// the sync does), files the program wrote (an
// export rule's, and those of one-off exports and of rules that let go of
// them while they hold what was written; the context's lookups know them),
// and files this source recorded from the
// same path that have not changed since. A file the archive could not keep
// (the media store's disk full or failing) ends the batch before it, with
// the walk unfinished, so the next sync starts at that file. It stops soon
// after the cancel flag is set, mid-walk too.

class LocalFolderAdapter final : public SourceAdapter {
 public:
  explicit LocalFolderAdapter(FolderWalkTimes times = {});
  ~LocalFolderAdapter() override;
  store::SourceKind kind() const override { return store::SourceKind::LocalFolder; }
  // Every configured folder must exist and be a folder (links followed).
  Status check(const store::Source& source) const override;
  Result<SyncBatch> sync(const SyncContext& ctx,
                         const std::optional<std::string>& cursor) const override;
  // Always refused: the file was stored when the folder was read.
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override;

 private:
  struct WalkMemo;
  FolderWalkTimes times_;
  mutable std::mutex memo_mu_;
  mutable std::unique_ptr<WalkMemo> memo_;
};

}  // namespace bm::ingest
