// Listing the reMarkable cloud library: the root pointer, the index blobs of
// schemas 3 and 4, the ".content" reader, time texts, and the cursor that lets
// each sync read the next twenty documents of the same root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "sources/remarkable/remarkable_client.h"
#include "ingest/source_adapter.h"

namespace bm::ingest {

class RemarkableCloudAdapter;

struct ReMarkableCursor {
  std::string root;
  int64_t generation = 0;
  uint64_t offset = 0;
  bool complete = false;
  bool operator==(const ReMarkableCursor&) const = default;
};

// Compact JSON {root, generation, offset, complete}; "{}" should writing fail.
std::string write_remarkable_cursor(const ReMarkableCursor& c);
// Lenient: an object in any order or a four-element array; anything else is
// the empty cursor.
ReMarkableCursor read_remarkable_cursor(const std::optional<std::string>& text);
// Where a listing of `root_hash` goes on: the offset of an unfinished cursor
// of the same root, else 0.
uint64_t resume_offset(const ReMarkableCursor& c, std::string_view root_hash);

struct SyncRoot {
  int64_t schema_version = 0;
  std::optional<std::string> hash;
  int64_t generation = 0;
};

struct IndexEntry {
  std::string hash;
  std::string type;  // "0" or "80000000"
  std::string id;
  int64_t subfiles = 0;
  int64_t size = 0;
};

struct SyncIndex {
  int64_t schema_version = 0;
  std::optional<std::string> summary_name;  // schema 4
  std::optional<int64_t> summary_size;      // schema 4
  std::vector<IndexEntry> entries;
};

struct CloudContent {
  std::optional<std::string> file_type;
  std::optional<int64_t> page_count;
  std::vector<std::string> page_ids;
};


// Reads an index blob's text (what names it in the non-text message).
Result<SyncIndex> parse_sync_index(std::string_view bytes, std::string_view what);
Result<CloudContent> read_cloud_content(std::string_view bytes);

Result<SyncRoot> read_sync_root(RemarkableCloudClient& client, const CancelFlagPtr& cancel = nullptr);
Result<SyncIndex> read_sync_index(RemarkableCloudClient& client, const std::string& hash, std::string_view name,
                                  std::string_view what, const CancelFlagPtr& cancel = nullptr);
Result<SyncIndex> read_root_index(RemarkableCloudClient& client, const std::string& root_hash,
                                  const CancelFlagPtr& cancel = nullptr);

// Documents read per sync run.
inline constexpr uint64_t kRemarkableSyncWindow = 20;

Result<SyncBatch> sync_remarkable_cloud(const RemarkableCloudAdapter& adapter, const SyncContext& ctx,
                                        const std::optional<std::string>& cursor);

}  // namespace bm::ingest
