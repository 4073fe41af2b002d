// Source upkeep at launch and the launch warm-up: the built-in sources are
// seeded, the old single folder source is split into one source per watched
// folder, and the first library page, the source list and the document count
// are prepared once so the first requests of the front end answer from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/documents.h"
#include "store/library_counts.h"
#include "store/library_filter.h"
#include "store/sources.h"

namespace bm::store {

class ArchiveDb;
class Connection;
struct TableWriteWatch;

// One page of the library list: the rows, how many documents the filter
// admits regardless of paging, and the offset the page starts at.
struct LibraryPage {
  std::vector<LibraryRow> rows;
  int64_t total = 0;
  uint64_t offset = 0;
  bool operator==(const LibraryPage&) const = default;
};

// {rows, total, offset}.
Json library_page_to_json(const LibraryPage& page);

// The warm-start slot of the application state: the first default library
// page and the source list, each handed to its first reader and never
// refilled. They are good only while the archive is as it was when they were
// read: once a document or source is written, both are dropped. Has its own
// lock; never held together with the archive lock.
class LaunchCache {
 public:
  // Replaces both values, dropping whatever they held; `writes` counts the
  // writes to documents and sources since they were read (none: never stale).
  void fill(LibraryPage page, std::vector<Source> sources,
            std::shared_ptr<const TableWriteWatch> writes = nullptr);
  // Reads and empties one value; none when it was never filled, was taken,
  // or the archive has changed since.
  std::optional<LibraryPage> take_page();
  std::optional<std::vector<Source>> take_sources();

 private:
  void drop_if_stale();  // caller holds mu_

  std::mutex mu_;
  std::optional<LibraryPage> page_;
  std::optional<std::vector<Source>> sources_;
  std::shared_ptr<const TableWriteWatch> writes_;
};

// The id of the source that watches one folder: "local-folder:" and the
// first 16 hex digits of the SHA-256 of the path without trailing "/".
std::string folder_source_id(std::string_view path);

// The folder paths a folder source's config names: `path`, then the texts of
// `paths`, blank ones skipped. With a `paths` array of more than one entry
// the list is put in path order and entries naming the same folder (trailing
// or doubled "/", "." components) are dropped, the earliest one kept.
std::vector<std::string> folder_paths_from_config(const Json& config);

// Seeds the nine built-in sources (existing rows are the user's and stay as
// they are), then splits the legacy folder source. Idempotent and resumable;
// statements commit one by one.
Status upkeep_sources(Connection& conn);
// The built-in source of that kind (id = the kind's text), made switched off
// when it is missing; an existing one is left as it is.
Status ensure_built_in_source(Connection& conn, SourceKind kind, int64_t now);

// The rows a launch shows first: 60 of the default list, newest capture first.
inline constexpr uint64_t kLaunchPageSize = 60;

// Upkeep, first page, sources and the meta "doc_count" under the archive
// lock; then, after releasing it, fills the cache. On failure the cache is
// untouched.
Status launch_warm_up(ArchiveDb& db, LaunchCache& cache);

}  // namespace bm::store
