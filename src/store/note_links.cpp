// Reading note links with both titles; the linked note may have been deleted
// (no title) or trashed (title kept, not available).
#include "store/note_links.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "store/archive_db.h"
#include "store/text_trim.h"
#include "store/row_reader.h"

namespace bm::store {

namespace {

// Reads and rewrites the links between notes. Both readers append their own join and filter to
// this shared select, then turn rows into NoteLink through note_link_from_row, which reads by
// position, so the column order here and the indexes there must change together. The appended tail
// has to define the alias t used here. On the write side, rewrite_note_links stores one row for
// each target that collect_note_link_targets finds in a body.
constexpr const char* kLinkColumns =
    "SELECT nl.from_doc_id,nl.to_doc_id,f.title,t.title,"
    "CASE WHEN t.id IS NOT NULL AND t.deleted_at IS NULL THEN 1 ELSE 0 END "
    "FROM note_links nl JOIN documents f ON f.id=nl.from_doc_id ";

// The tail is glued straight onto the select, which is why that ends in a space. It must use ?1
// for the note id, the one parameter bound here.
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

// The left join keeps a link whose target row is gone; an inner join would drop it from the list.
Result<std::vector<NoteLink>> note_links_from(Connection& conn, std::string_view doc_id) {
  return query_links(conn,
                     "LEFT JOIN documents t ON t.id=nl.to_doc_id WHERE nl.from_doc_id=?1 "
                     "ORDER BY nl.created_at",
                     doc_id);
}

// Here t is the note asked about, so from_title is the part that differs between rows.
Result<std::vector<NoteLink>> note_backlinks(Connection& conn, std::string_view doc_id) {
  return query_links(conn,
                     "LEFT JOIN documents t ON t.id=nl.to_doc_id WHERE nl.to_doc_id=?1 "
                     "ORDER BY nl.created_at DESC",
                     doc_id);
}

// The stack holds pointers into body, so no subtree is copied. Nodes, marks or addresses of an
// unexpected shape are skipped rather than reported.
std::set<std::string> collect_note_link_targets(const Json& body) {
  constexpr std::string_view kNoteAddress = "brindlemoor://note/";
  std::set<std::string> targets;
  std::vector<const Json*> pending{&body};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (!node->is_object()) continue;
    if (auto marks = node->find("marks"); marks != node->end() && marks->is_array()) {
      for (const auto& mark : *marks) {
        if (!mark.is_object()) continue;
        auto type = mark.find("type");
        if (type == mark.end() || *type != "link") continue;
        auto attrs = mark.find("attrs");
        if (attrs == mark.end() || !attrs->is_object()) continue;
        auto href = attrs->find("href");
        if (href == attrs->end() || !href->is_string()) continue;
        std::string_view text = href->get_ref<const std::string&>();
        if (!text.starts_with(kNoteAddress)) continue;
        std::string_view rest = text.substr(kNoteAddress.size());
        // With no "?" or "#" the search gives npos and substr keeps the whole text; "ab12?x#y"
        // becomes "ab12". Trimming follows the cut, so blanks before the "?" go too.
        rest = rest.substr(0, rest.find_first_of("?#"));
        rest = trim_unicode_space(rest);
        if (!rest.empty()) targets.emplace(rest);
      }
    }
    // The set orders the result, so the visiting order does not matter.
    if (auto content = node->find("content"); content != node->end() && content->is_array())
      for (const auto& child : *content) pending.push_back(&child);
  }
  return targets;
}

// The old rows are deleted before the targets are checked, so after a failure the caller must roll
// back to keep them. A body without note links just clears the rows.
Status rewrite_note_links(Connection& conn, std::string_view doc_id, const Json& body) {
  auto targets = collect_note_link_targets(body);
  BM_TRY(auto del, conn.cached("DELETE FROM note_links WHERE from_doc_id=?1"));
  del.bind(1, doc_id);
  BM_TRY_STATUS(del.run());
  for (const auto& target : targets) {
    BM_TRY(auto exists, conn.cached("SELECT count(*) FROM documents WHERE id=?1"));
    exists.bind(1, target);
    BM_TRY(bool row, exists.step());
    // A count yields a row even when nothing matches, so the zero test is what detects an unknown
    // id.
    if (!row || exists.col_i64(0) == 0)
      return fail(AppError::msg(fmt::format("Linked note {} does not exist.", target)));
    BM_TRY(auto ins, conn.cached(
                         "INSERT INTO note_links(from_doc_id,to_doc_id,created_at) VALUES(?1,?2,?3)"));
    // Each rewrite stamps its links anew, so created_at reflects the latest rewrite, not when a
    // link first appeared.
    ins.bind_all(doc_id, target, unix_millis_now());
    BM_TRY_STATUS(ins.run());
  }
  return {};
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
