// The one interface every way into the archive implements (a cloud account, a
// recorder on a cable, a watched folder), and the records that cross it. The
// sync and fetch jobs do everything else once: jobs, cursors, transactions,
// de-duplication, document rows and follow-up work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/records.h"
#include "store/sources.h"
#include "store/watched_files.h"

namespace bm::ingest {

// A job's cancel flag, shared by the job and its adapter; nothing clears it
// once set.
using CancelFlag = std::atomic<bool>;
using CancelFlagPtr = std::shared_ptr<CancelFlag>;

struct SyncProgress {
  int64_t done = 0;
  std::optional<int64_t> total;      // absent keeps the job's stored total
  std::optional<std::string> label;  // absent keeps the job's stored label
  std::string unit;                  // empty keeps the job's stored unit
};

// Stores progress on the job row, or sets the cancel flag when the row is
// gone or no longer live. Never fails towards the adapter.
using ProgressReporter = std::function<void(const SyncProgress&)>;

// Media the adapter already stored while listing (a folder, an import).
struct ItemMedia {
  std::optional<int64_t> duration_ms;
  std::string sha;
  std::string ext;
  std::vector<store::ProcessedBy> processed_by;
  int64_t byte_size = 0;
  std::optional<int64_t> placed_ms;  // stored anew for this item: StoredMedia::placed_ms
};

// One note as a source lists it.
struct RemoteItem {
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> page_count;
  std::optional<ItemMedia> media;  // absent: a fetch must bring it
  std::string external_id;         // stable within the source across syncs
  std::string title;
  std::optional<std::vector<std::string>> lines;  // text the note already has
  std::optional<std::string> location;            // where on this machine it was seen (location_text)
  int64_t captured_at = 0;
  store::Modality modality = store::Modality::Audio;
};

struct SyncBatch {
  std::vector<RemoteItem> items;        // in recording order
  std::optional<std::string> next_cursor;  // absent: the stored cursor becomes NULL
  bool more = false;                    // call sync again at once with next_cursor
  std::optional<int64_t> total;         // items the whole sync will list, when known
  // Items passed over because they were still changing (files being
  // written): the sync looks again by itself once `look_again_in` has
  // passed, from the cursor this batch leaves.
  int64_t unsettled = 0;
  std::optional<std::chrono::milliseconds> look_again_in;
  // The source could not keep every item it listed (its disk full or
  // failing): the items and cursor here are recorded, then the sync ends
  // failed with this, and the next sync takes the rest. Never with `more`.
  std::optional<AppError> stopped_short;
};

struct FetchRequest {
  std::string doc_id;
  std::string external_id;  // empty when the document has none
  std::string title;
  store::Modality modality = store::Modality::Audio;
};

// The file is already in the media store under sha and ext.
struct FetchedMedia {
  std::optional<int64_t> duration_ms;  // absent keeps the stored duration
  std::string sha;
  std::string ext;
  std::vector<store::ProcessedBy> processed_by;
  int64_t byte_size = 0;
  // What the source lists for the note but does not have (a page with no
  // file), said on the note while it waits for its conversion.
  std::optional<std::string> shortfall;
};

// What a fetch reports of the blob it stored.
inline FetchedMedia fetched_media_from(const store::StoredMedia& stored) {
  FetchedMedia media;
  media.sha = stored.sha;
  media.ext = stored.ext;
  media.byte_size = static_cast<int64_t>(stored.byte_size);
  return media;
}

// What the archive knows about local files, read for an adapter that lists
// files on this machine (adapters never touch the archive themselves). Each
// call takes the archive lock only briefly; either may be empty.
struct LocalFileLookups {
  // Every file the program wrote into a folder: those export rules own, and
  // those of one-off exports and of rules that let go of them, each with
  // what it held when written.
  std::function<Result<std::vector<store::WrittenFile>>()> written_files;
  // For each path, in order, when this source last recorded a note found
  // there (Unix ms), or none.
  std::function<Result<std::vector<std::optional<int64_t>>>(const std::vector<std::string>&)> sightings;
};

struct SyncContext {
  store::Source source;  // as the job read it when it started
  std::filesystem::path media_folder;
  CancelFlagPtr cancel = std::make_shared<CancelFlag>(false);
  ProgressReporter progress;  // may be empty
  LocalFileLookups local_files;

  bool cancelled() const { return cancel && cancel->load(); }
  // Cancelled when the flag is set; adapters call it before they start,
  // between items and between pages or chunks.
  Status check_cancel() const {
    if (cancelled()) return fail(AppError::cancelled());
    return {};
  }
  void report(const SyncProgress& p) const {
    if (progress) progress(p);
  }
};

// Shared by everybody who holds a registry and called from several threads:
// whatever state an adapter keeps it guards itself. sync and fetch block the
// thread they run on (the jobs give them one of their own) and end with
// Cancelled soon after the context's flag is set.
class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;
  virtual store::SourceKind kind() const = 0;
  // May this source be synced or fetched now? Synchronous, no network.
  virtual Status check(const store::Source& source) const = 0;
  virtual Result<SyncBatch> sync(const SyncContext& ctx,
                                 const std::optional<std::string>& cursor) const = 0;
  virtual Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const = 0;
  // After a fetch of `document` that did not bring it: the cursor from which
  // the next sync lists it again, so that it is fetched whole then; none
  // keeps the stored cursor (a source whose listing finds such notes anyway).
  virtual std::optional<std::string> cursor_to_list_again(const std::optional<std::string>& cursor,
                                                          const store::Document& document) const {
    (void)cursor;
    (void)document;
    return std::nullopt;
  }
};

using AdapterPtr = std::shared_ptr<const SourceAdapter>;

}  // namespace bm::ingest
