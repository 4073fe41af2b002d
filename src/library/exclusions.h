// Exclusions: items of a source the user never wants back. Excluding a note
// records its (source, external id) and then purges it; the next sync lists
// the source from the start and passes the item over. Allowing it again
// removes the record and clears the cursor, so the item returns with its id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/purge.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::library {

struct Exclusion {
  std::string source_id;
  std::string external_id;
  std::string title;
  int64_t excluded_at = 0;
  store::SourceKind source_kind = store::SourceKind::LocalFolder;
  bool operator==(const Exclusion&) const = default;
};

// {"sourceId","externalId","title","excludedAt","sourceKind"}.
Json exclusion_to_json(const Exclusion& e);

// Records every note's exclusion (one unknown id fails them all, purging
// nothing), commits, then purges the notes in a transaction of their own.
Result<DeleteReport> document_exclude(store::ArchiveDb& db, const std::filesystem::path& media,
                                      std::span<const std::string> doc_ids);

// Newest first; exclusions of sources that are gone are not listed.
Result<std::vector<Exclusion>> exclusions_list(store::ArchiveDb& db);

// True when an exclusion was removed. For a watched folder the external id
// is allowed under every watched folder and every folder re-lists.
Result<bool> exclusion_allow(store::ArchiveDb& db, std::string_view source_id,
                             std::string_view external_id);

}  // namespace bm::library
