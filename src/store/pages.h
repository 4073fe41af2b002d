// Page rows of handwritten and paged notes (table `pages`): the PageRecord,
// the one writer that replaces a document's pages as a whole and sets its
// page count, and the reader in page order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bm::store {

class Connection;

struct PageRecord {
  std::string doc_id;  // filled by the reader; the writer binds its own argument
  int64_t page_no = 0;
  std::string image_sha;
  std::string image_ext;
  int64_t width = 0;   // pixels
  int64_t height = 0;  // pixels
  std::optional<std::string> strokes_sha;
  bool operator==(const PageRecord&) const = default;
};

// {docId, pageNo, imageSha, imageExt, width, height, strokesSha}.
Json page_record_to_json(const PageRecord& p);

// Replaces every page row of `doc_id` by `pages` (in list order) and sets the
// document's page_count to their number and its updated_at to now; answers that
// number. Runs under a savepoint of its own, so a failing statement (a repeated
// page number, say) leaves the old rows and count exactly as they were, inside
// or outside the caller's transaction. Db errors. The caller holds the lock.
Result<int64_t> write_document_pages(Connection& conn, std::string_view doc_id,
                                     std::span<const PageRecord> pages);

// The document's rows ordered by page_no; an unknown id gives none.
Result<std::vector<PageRecord>> list_document_pages(Connection& conn, std::string_view doc_id);

}  // namespace bm::store
