// Writing a document's page dates into the page_dates table.
#include "search/page_dates.h"

namespace bm::search {

// Replaces one document's rows in full: the old ones are deleted first, then page_date_rows
// derives the new set and each row goes in through one cached statement. No transaction is opened
// here, so a caller that needs the delete and the inserts to succeed or fail together must hold
// one around the call.
Result<size_t> write_page_dates(store::Connection& conn, std::string_view doc_id,
                                const std::vector<ChunkSegment>& segments,
                                const std::optional<CivilDate>& reference) {
  {
    BM_TRY(auto del, conn.cached("DELETE FROM page_dates WHERE doc_id = ?1"));
    del.bind(1, doc_id);
    BM_TRY_STATUS(del.run());
  }
  auto rows = page_date_rows(segments, reference);
  // The old rows are already gone here, so a document without dates ends with none.
  if (rows.empty()) return size_t{0};
  BM_TRY(auto insert,
         conn.cached("INSERT OR REPLACE INTO page_dates (doc_id, page_no, seg_ord, text, norm, "
                     "epoch_day, month, day, year_inferred, ambiguous, preferred, confidence) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  for (const auto& r : rows) {
    insert.bind_all(doc_id, r.page_no, r.seg_ord, r.text, r.norm, r.epoch_day,
                    static_cast<int64_t>(r.month), static_cast<int64_t>(r.day), r.year_inferred,
                    r.ambiguous, r.preferred, static_cast<int64_t>(r.confidence));
    BM_TRY_STATUS(insert.run());
    // SQLite refuses new bindings on a stepped statement until it is reset.
    insert.reset();
  }
  return rows.size();
}

}  // namespace bm::search
