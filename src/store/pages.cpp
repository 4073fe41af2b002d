// DELETE + INSERTs + page count of a document's `pages` rows, all or nothing.
#include "store/pages.h"

#include "core/clock.h"
#include "store/archive_db.h"
#include "store/row_reader.h"
#include "store/savepoint.h"

namespace bm::store {

// Stores and reads back the page rows of a document and turns a record into JSON. Writing replaces
// the whole set and updates the page count on the document row within one savepoint, so the count
// and the rows change together. Listing returns the records in page number order, whatever order
// they were written in.
Json page_record_to_json(const PageRecord& p) {
  Json o = Json::object();
  o["docId"] = p.doc_id;
  o["pageNo"] = p.page_no;
  o["imageSha"] = p.image_sha;
  o["imageExt"] = p.image_ext;
  o["width"] = p.width;
  o["height"] = p.height;
  o["strokesSha"] = json_opt(p.strokes_sha);
  return o;
}

// The span is the complete new set, not a patch: pages left out are gone afterwards, and an empty
// span removes all rows and sets the count to 0.
Result<int64_t> write_document_pages(Connection& conn, std::string_view doc_id,
                                     std::span<const PageRecord> pages) {
  // Without the savepoint a failing INSERT would leave the old rows deleted
  // and the new ones half written (the caller may well commit after it).
  BM_TRY(auto guard, Savepoint::begin(conn, "bm_write_document_pages"));
  {
    BM_TRY(auto st, conn.cached("DELETE FROM pages WHERE doc_id = ?1"));
    st.bind(1, doc_id);
    BM_TRY_STATUS(st.run());
  }
  {
    BM_TRY(auto st, conn.cached(
                        "INSERT INTO pages (doc_id, page_no, image_sha, image_ext, width, height, "
                        "strokes_sha) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    for (const PageRecord& p : pages) {
      // One prepared statement serves all pages, and SQLite refuses new bindings on a statement
      // that has been stepped until it is reset.
      st.reset();
      // Rows are filed under the doc_id argument; the doc_id inside each record is not consulted.
      st.bind_all(doc_id, p.page_no, p.image_sha, p.image_ext, p.width, p.height, p.strokes_sha);
      BM_TRY_STATUS(st.run());
    }
  }
  auto count = static_cast<int64_t>(pages.size());
  {
    BM_TRY(auto st, conn.cached(
                        "UPDATE documents SET page_count = ?2, updated_at = ?3 WHERE id = ?1"));
    // Values bind by parameter number, not by place in the SQL text: the id is ?1 though it
    // appears last.
    st.bind_all(doc_id, count, unix_millis_now());
    BM_TRY_STATUS(st.run());
  }
  // Release comes after the last write, so every earlier error return leaves with the savepoint
  // unreleased.
  BM_TRY_STATUS(guard.release());
  return count;
}

Result<std::vector<PageRecord>> list_document_pages(Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached(
                      "SELECT doc_id, page_no, image_sha, image_ext, width, height, strokes_sha "
                      "FROM pages WHERE doc_id = ?1 ORDER BY page_no"));
  st.bind(1, doc_id);
  return collect_rows(st, [](const Statement& row) -> Result<PageRecord> {
    // Columns are fetched by name, so these names must match the select list, while its order is
    // free.
    RowReader r(row);
    PageRecord p;
    BM_TRY(p.doc_id, r.text("doc_id"));
    BM_TRY(p.page_no, r.i64("page_no"));
    BM_TRY(p.image_sha, r.text("image_sha"));
    BM_TRY(p.image_ext, r.text("image_ext"));
    BM_TRY(p.width, r.i64("width"));
    BM_TRY(p.height, r.i64("height"));
    BM_TRY(p.strokes_sha, r.opt_text("strokes_sha"));
    return p;
  });
}

}  // namespace bm::store
