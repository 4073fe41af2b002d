// The tag statements.
#include "store/tags.h"

#include "core/clock.h"
#include "store/archive_db.h"
#include "store/text_trim.h"

namespace bm::store {

Status tag_document(Connection& conn, std::string_view doc_id, std::string_view tag) {
  std::string_view name = trim_unicode_space(tag);
  // A tag of nothing but white space counts as success and writes no row.
  if (name.empty()) return {};
  {
    // The tag's own row goes in before the link that names it; a name already present keeps its
    // first created_at.
    BM_TRY(auto st, conn.cached("INSERT OR IGNORE INTO tags(name, created_at) VALUES(?1,?2)"));
    st.bind_all(name, unix_millis_now());
    BM_TRY_STATUS(st.run());
  }
  BM_TRY(auto st, conn.cached("INSERT OR IGNORE INTO document_tags(doc_id, tag) VALUES(?1,?2)"));
  st.bind_all(doc_id, name);
  return st.run();
}

}  // namespace bm::store
