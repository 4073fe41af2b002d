// Re-applying `segment_edits` after a document's lines were rewritten.
#include "store/corrections.h"

#include <algorithm>

#include "core/log.h"
#include "store/archive_db.h"
#include "store/row_reader.h"

namespace bm::store {

namespace {

Result<SegmentEdit> segment_edit_from_row(const Statement& st) {
  RowReader r(st);
  SegmentEdit e;
  BM_TRY(e.page_no, r.opt_i64("page_no"));
  BM_TRY(e.ord, r.i64("ord"));
  BM_TRY(e.was, r.text("was"));
  BM_TRY(e.text, r.text("text"));
  BM_TRY(e.edited_at, r.i64("edited_at"));
  return e;
}

}  // namespace

Result<int64_t> replace_page_segments(Connection& conn, std::string_view doc_id,
                                      std::vector<ConvertedPage> pages) {
  // Pages may arrive in any order: pages 2, 1 are written as 1, 2, while the lines inside a page
  // keep their places.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const ConvertedPage& a, const ConvertedPage& b) { return a.page_no < b.page_no; });
  std::vector<NewSegment> lines;
  for (auto& page : pages)
    for (auto& line : page.lines) lines.push_back(std::move(line));
  BM_TRY(int64_t written, segments::replace_all(conn, doc_id, lines));
  // Must follow replace_all, since corrections are matched against the newly written lines. If it
  // fails, those lines are already in the table, and undoing them is left to the caller's
  // transaction. The unapplied count is dropped because the callee has logged it.
  BM_TRY(int64_t stranded, reapply_segment_edits(conn, doc_id));
  (void)stranded;
  return written;
}

// Compares the fresh machine text with `was`, exactly. With was "teh cat" and text "the cat", a
// line reading "teh cat" is corrected, while one reading "teh cat." is left alone. A second run
// without rewriting the lines finds "the cat" and counts that correction as stranded.
Result<int64_t> reapply_segment_edits(Connection& conn, std::string_view doc_id) {
  std::vector<SegmentEdit> edits;
  {
    // The corrections are collected in full and the statement leaves scope before the loop starts
    // updating segments.
    BM_TRY(auto st, conn.cached(
                        "SELECT page_no, ord, was, text, edited_at FROM segment_edits "
                        "WHERE doc_id = ?1 ORDER BY ord"));
    st.bind(1, doc_id);
    BM_TRY(edits, collect_rows(st, segment_edit_from_row));
  }

  int64_t stranded = 0;
  for (const auto& edit : edits) {
    std::optional<std::string> current;
    {
      auto st = conn.cached("SELECT text FROM segments WHERE doc_id = ?1 AND ord = ?2");
      if (st) {
        st->bind_all(doc_id, edit.ord);
        auto row = st->step();
        if (row && *row) current = RowReader(*st).text_or_none("text");
      }
    }
    // The line changed underneath the correction (or is gone): keep it
    // stored for the next conversion, but do not put it on this line.
    if (!current || *current != edit.was) {
      ++stranded;
      continue;
    }
    BM_TRY(auto st, conn.cached(
                        "UPDATE segments SET text = ?3, origin = 'human' "
                        "WHERE doc_id = ?1 AND ord = ?2"));
    st.bind_all(doc_id, edit.ord, edit.text);
    BM_TRY_STATUS(st.run());
  }
  if (stranded > 0) {
    bm::log::get("brindlemoor.store")
        ->warn("corrections whose line changed underneath them were kept but not applied "
               "doc={} stranded={}",
               doc_id, stranded);
  }
  return stranded;
}

}  // namespace bm::store
