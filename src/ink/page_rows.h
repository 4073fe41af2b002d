// A document's page rows as the ink job writes them: replaced as a whole
// under the archive lock, optionally in one transaction with a step (the
// job's cancellation check) so the check and the rows are one atomic change;
// and the reader of the ink job's page query.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/pages.h"

namespace bm::ink {

// A piece of work run on the archive connection while the lock is held.
using ConnectionStep = std::function<Status(store::Connection&)>;

// Takes the archive lock, runs the step and releases the lock.
Status run_under_archive_lock(store::ArchiveDb& db, const ConnectionStep& step);

// Takes the lock and replaces the document's rows (no transaction of its own;
// the writer's savepoint still makes the replacement all or nothing).
Status replace_document_pages(store::ArchiveDb& db, std::string_view doc_id,
                              std::span<const store::PageRecord> records);

// Takes the lock and, in one transaction, runs the step and then replaces the
// rows; the first failure (begin, step, rows, commit) is the result and
// nothing of the transaction stays.
Status replace_document_pages_tx(store::ArchiveDb& db, std::string_view doc_id,
                                 std::span<const store::PageRecord> records, const ConnectionStep& step);

// The ink job's cancellation check: Cancelled unless the job's row is still
// queued or running.
ConnectionStep ink_job_cancellation_check(std::string job_id);

// One row of the ink job's page query.
struct PageRow {
  int64_t page_no = 0;
  std::string image_sha;
  std::string image_ext;
  std::optional<std::string> strokes_sha;
  int64_t width = 0, height = 0;  // the stored picture's, in pixels
  bool operator==(const PageRow&) const = default;
};

// The query read_page_row reads: ?1 is the document id.
inline constexpr std::string_view kInkPageQuery =
    "SELECT page_no, image_sha, image_ext, strokes_sha, width, height FROM pages WHERE doc_id = ?1 ORDER BY page_no";

// Steps the query once: the next row, nothing at the end; Db when a column
// holds another type.
Result<std::optional<PageRow>> read_page_row(store::Statement& query);

}  // namespace bm::ink
