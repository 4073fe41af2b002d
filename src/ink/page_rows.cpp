// Page rows under the archive lock. The lock is held from before the
// transaction begins until after it ends, so no other user of the archive
// sees the job's check pass and the rows change apart.
#include "ink/page_rows.h"

#include "jobs/queue.h"
#include "store/row_reader.h"

namespace bm::ink {

Status run_under_archive_lock(store::ArchiveDb& db, const ConnectionStep& step) {
  auto lock = db.lock();
  return step(*lock);
}

Status replace_document_pages(store::ArchiveDb& db, std::string_view doc_id,
                              std::span<const store::PageRecord> records) {
  auto lock = db.lock();
  BM_TRY_STATUS(store::write_document_pages(*lock, doc_id, records));
  return {};
}

Status replace_document_pages_tx(store::ArchiveDb& db, std::string_view doc_id,
                                 std::span<const store::PageRecord> records, const ConnectionStep& step) {
  auto lock = db.lock();
  // Dropped without commit() (any failure below), the transaction rolls back.
  BM_TRY(store::Transaction tx, lock->begin());
  BM_TRY_STATUS(step(*lock));
  BM_TRY_STATUS(store::write_document_pages(*lock, doc_id, records));
  return tx.commit();
}

ConnectionStep ink_job_cancellation_check(std::string job_id) {
  return [job_id = std::move(job_id)](store::Connection& conn) { return jobs::require_live_job(conn, job_id); };
}

Result<std::optional<PageRow>> read_page_row(store::Statement& query) {
  BM_TRY(bool row, query.step());
  if (!row) return std::optional<PageRow>();
  PageRow r;
  BM_TRY(r.page_no, store::column_i64(query, 0));
  BM_TRY(r.image_sha, store::column_text(query, 1));
  BM_TRY(r.image_ext, store::column_text(query, 2));
  BM_TRY(r.strokes_sha, store::column_opt_text(query, 3));
  BM_TRY(r.width, store::column_i64(query, 4));
  BM_TRY(r.height, store::column_i64(query, 5));
  return std::optional<PageRow>(std::move(r));
}

}  // namespace bm::ink
