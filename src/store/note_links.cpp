// Reading note links with both titles; the linked note may have been deleted
// (no title) or trashed (title kept, not available).
#include "store/note_links.h"

#include <string>

#include "store/archive_db.h"
#include "store/row_reader.h"

namespace bm::store {

namespace {

constexpr const char* kLinkColumns =
    "SELECT nl.from_doc_id,nl.to_doc_id,f.title,t.title,"
    "CASE WHEN t.id IS NOT NULL AND t.deleted_at IS NULL THEN 1 ELSE 0 END "
    "FROM note_links nl JOIN documents f ON f.id=nl.from_doc_id ";

Result<std::vector<NoteLink>> query_links(Connection& conn, std::string_view tail,
                                          std::string_view doc_id) {
  BM_TRY(auto st, conn.cached(std::string(kLinkColumns) + std::string(tail)));
  st.bind(1, doc_id);
  return collect_rows(st, note_link_from_row);
}

}  // namespace

Result<NoteLink> note_link_from_row(const Statement& st) {
  NoteLink link;
  BM_TRY(link.from_doc_id, column_text(st, 0));
  BM_TRY(link.to_doc_id, column_text(st, 1));
  BM_TRY(link.from_title, column_text(st, 2));
  BM_TRY(link.to_title, column_opt_text(st, 3));
  BM_TRY(int64_t flag, column_i64(st, 4));
  link.target_available = flag != 0;
  return link;
}

Result<std::vector<NoteLink>> note_links_from(Connection& conn, std::string_view doc_id) {
  return query_links(conn,
                     "LEFT JOIN documents t ON t.id=nl.to_doc_id WHERE nl.from_doc_id=?1 "
                     "ORDER BY nl.created_at",
                     doc_id);
}

Result<std::vector<NoteLink>> note_backlinks(Connection& conn, std::string_view doc_id) {
  return query_links(conn,
                     "LEFT JOIN documents t ON t.id=nl.to_doc_id WHERE nl.to_doc_id=?1 "
                     "ORDER BY nl.created_at DESC",
                     doc_id);
}

Json note_link_to_json(const NoteLink& link) {
  Json o = Json::object();
  o["fromDocId"] = link.from_doc_id;
  o["toDocId"] = link.to_doc_id;
  o["fromTitle"] = link.from_title;
  o["toTitle"] = json_opt(link.to_title);
  o["targetAvailable"] = link.target_available;
  return o;
}

Json serialize_note_link(const std::vector<NoteLink>& links) {
  Json out = Json::array();
  for (const auto& link : links) out.push_back(note_link_to_json(link));
  return out;
}

}  // namespace bm::store
