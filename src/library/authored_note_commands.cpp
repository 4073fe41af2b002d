// Storing authored notes. Every save is one pass inside the caller's
// transaction, so a failure at any step leaves the previous body, revision,
// links, excerpts, line and index rows exactly as they were.
#include "library/authored_note_commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "library/in_transaction.h"
#include "search/chunk.h"
#include "search/index_writer.h"
#include "store/launch_upkeep.h"
#include "store/linked_excerpts.h"
#include "store/local_date.h"
#include "store/note_links.h"
#include "store/segments.h"
#include "store/text_trim.h"
#include "store/titles.h"

namespace bm::library {

namespace {

using store::Connection;

// Turns the JSON text of a rich-text body into the rows an authored note consists of. Create and
// save both open a transaction and meet in store_authored_note, which checks the body, settles
// excerpts and links, and then writes the document, the note, its line and its search chunk. The
// plain text drawn from the body feeds the last three of these. Reading a note and listing link
// choices use a read connection and write nothing.
constexpr std::string_view kUntitled = "Untitled note";

// Looks up node[outer][inner] and gives null when a level is absent or of the wrong type. The
// pointer leads into node, so it is valid only while that Json lives unchanged.
const std::string* string_at(const Json& node, std::string_view outer, std::string_view inner) {
  auto o = node.find(outer);
  if (o == node.end() || !o->is_object()) return nullptr;
  auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return nullptr;
  return &i->get_ref<const std::string&>();
}

bool is_type(const Json& node, std::string_view type) {
  auto t = node.find("type");
  return t != node.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// The excerpt ids of the body's linkedExcerpt nodes, depth first (a node
// before its content, children in order), repeats kept.
Result<std::vector<std::string>> collect_excerpt_ids(const Json& body) {
  std::vector<std::string> ids;
  // An explicit stack instead of recursion, so deep nesting in a body does not use up the call
  // stack.
  std::vector<const Json*> pending{&body};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (!node->is_object()) continue;
    if (is_type(*node, "linkedExcerpt")) {
      // A node without a string id fails the whole save; skipping it would let the pruning delete
      // a row the body still quotes.
      const std::string* id = string_at(*node, "attrs", "excerptId");
      if (!id) return fail(AppError::msg("A linked excerpt is missing its stable reference."));
      ids.push_back(*id);
    }
    auto content = node->find("content");
    if (content == node->end() || !content->is_array()) continue;
    // Pushed in reverse because the last one pushed is visited first: for children A and B, B goes
    // on first and A comes off first.
    for (auto it = content->rbegin(); it != content->rend(); ++it) pending.push_back(&*it);
  }
  return ids;
}

// Every quoted excerpt must be one of this note's rows; rows the body no
// longer quotes are deleted.
Status check_and_prune_excerpts(Connection& conn, std::string_view doc_id,
                                const std::vector<std::string>& ids) {
  // Matching on the destination as well keeps a body from quoting an excerpt held by another note.
  // Repeated ids are checked again and pass.
  for (const auto& id : ids) {
    BM_TRY(auto st,
           conn.cached("SELECT count(*) FROM linked_excerpts WHERE id=?1 AND destination_doc_id=?2"));
    st.bind_all(id, doc_id);
    BM_TRY(bool row, st.step());
    if (!row || st.col_i64(0) != 1)
      return fail(AppError::msg("A linked excerpt does not belong to this note."));
  }
  BM_TRY(auto held, store::linked_excerpts_for_destination(conn, doc_id));
  // With no ids in the body, every excerpt row of this note is deleted.
  for (const auto& excerpt : held) {
    if (std::find(ids.begin(), ids.end(), excerpt.id) != ids.end()) continue;
    BM_TRY(auto del, conn.cached("DELETE FROM linked_excerpts WHERE id=?1 AND destination_doc_id=?2"));
    del.bind_all(excerpt.id, doc_id);
    BM_TRY_STATUS(del.run());
  }
  return {};
}

// Compact text with object keys in ascending byte order at every level: the
// form body_json holds whatever order the front end sent.
std::string sorted_compact(const Json& body) {
  // nlohmann::json keeps its objects in a std::map, whose order is byte order.
  return nlohmann::json::parse(json_text(body)).dump();
}

bool ends_with_line_end(const std::string& s) { return !s.empty() && s.back() == '\n'; }

}  // namespace

std::string authored_plain_text(const Json& body) {
  // Work items: a node to visit, or the block end owed after a node's content.
  struct Item {
    const Json* node;
    bool block_end;
  };
  std::string out;
  std::vector<Item> pending{{&body, false}};
  while (!pending.empty()) {
    Item item = pending.back();
    pending.pop_back();
    if (item.block_end) {
      // Nested blocks end at the same place but give one line end: a listItem holding a paragraph
      // "Milk" adds "Milk" and a line end for the paragraph, and the listItem then adds nothing.
      // Empty blocks after a finished line add nothing either.
      if (!ends_with_line_end(out)) out += '\n';
      continue;
    }
    const Json& node = *item.node;
    if (!node.is_object()) continue;
    if (is_type(node, "linkedExcerpt"))
      if (const std::string* quoted = string_at(node, "attrs", "quotedText")) {
        // The quote is closed with its own line end, so the text that follows does not run into
        // it. The node's content, if it has any, is still visited.
        out += *quoted;
        out += '\n';
      }
    if (auto text = node.find("text"); text != node.end() && text->is_string())
      out += text->get_ref<const std::string&>();
    // The block end goes on the stack before the children, so it comes off only after all of them
    // and their descendants.
    if (is_type(node, "heading") || is_type(node, "listItem") || is_type(node, "paragraph") ||
        is_type(node, "blockquote"))
      pending.push_back({&node, true});
    if (auto content = node.find("content"); content != node.end() && content->is_array())
      for (auto it = content->rbegin(); it != content->rend(); ++it) pending.push_back({&*it, false});
  }
  return std::string(store::trim_unicode_space(out));
}

// The documents row must exist already, since it is updated and never inserted here. Excerpts and
// links are changed before the note is known to exist, so the caller must roll back on any error.
Result<store::AuthoredNote> store_authored_note(Connection& conn, std::string_view doc_id,
                                                std::string_view title_in,
                                                std::string_view body_text) {
  // Counts bytes, not characters; a body of exactly 5,000,000 bytes is still accepted.
  if (body_text.size() > kMaxAuthoredBodyBytes)
    return fail(AppError::msg("This note is too large to save."));
  std::string title(store::trim_unicode_space(title_in));
  if (title.empty()) title = kUntitled;

  auto parsed = store::parse_authored_body(body_text);
  if (!parsed) return fail(AppError::msg("The authored note body is not valid JSON."));
  const Json& body = *parsed;
  BM_TRY_STATUS(store::validate_authored_body(body));

  // Comes after the validation and before the first write. The order of the ids does not matter to
  // the pruning, only which ones are present.
  BM_TRY(auto excerpt_ids, collect_excerpt_ids(body));
  BM_TRY_STATUS(check_and_prune_excerpts(conn, doc_id, excerpt_ids));
  BM_TRY_STATUS(store::rewrite_note_links(conn, doc_id, body));

  std::string plain = authored_plain_text(body);
  // One time for updated_at, saved_at and the date in the chunk header, so the three agree.
  int64_t now = unix_millis_now();
  std::string stored = sorted_compact(body);

  BM_TRY(auto doc, conn.cached(
                       "UPDATE documents SET title=?2,updated_at=?3 WHERE id=?1 AND source_id='authored'"));
  doc.bind_all(doc_id, title, now);
  BM_TRY_STATUS(doc.run());
  // Reads the count of the update just run, so no other statement may come between. Zero means
  // that no document of source 'authored' has this id.
  if (conn.changes() == 0)
    return fail(AppError::not_found(fmt::format("authored note {}", doc_id)));

  // The first save inserts revision 1; on later saves authored_notes.revision names the stored
  // value, so the row goes to 2, 3 and so on.
  BM_TRY(auto note, conn.cached(
                        "INSERT INTO authored_notes(doc_id,format_version,body_json,plain_text,revision,saved_at) "
                        "VALUES(?1,?2,?3,?4,1,?5) "
                        "ON CONFLICT(doc_id) DO UPDATE SET body_json=excluded.body_json,"
                        "plain_text=excluded.plain_text,format_version=excluded.format_version,"
                        "revision=authored_notes.revision+1,saved_at=excluded.saved_at"));
  note.bind_all(doc_id, int64_t{2}, stored, plain, now);
  BM_TRY_STATUS(note.run());

  // Both stay empty when the text shows nothing, and the calls below still run with the empty
  // lists. Otherwise the whole note is one line and one chunk with the same text.
  std::vector<store::NewSegment> lines;
  std::vector<search::Chunk> chunks;
  // A body of zero-width spaces or fillers has nothing to find or to show: as
  // a chunk it would be embedded and come first in meaning search.
  if (store::shows_anything(plain)) {
    store::NewSegment line;
    line.text = plain;
    line.origin = store::SegmentOrigin::Human;
    lines.push_back(std::move(line));
    search::Chunk chunk;
    chunk.doc_id = std::string(doc_id);
    chunk.text = plain;
    chunk.header = fmt::format("{} · {} · Authored", title, store::format_local_date(now));
    chunks.push_back(std::move(chunk));
  }
  BM_TRY_STATUS(store::segments::replace_all(conn, doc_id, lines));
  BM_TRY_STATUS(search::index_document(conn, doc_id, chunks));
  BM_TRY_STATUS(search::index_counts(conn));
  // Loaded again so that the answer carries the revision the database arrived at.
  return store::load_authored_note(conn, doc_id);
}

// Inserts the documents row first, because store_authored_note fails as not found without it, and
// then stores the empty body through the same path as a save.
Result<store::AuthoredNote> create_authored_note(Connection& conn) {
  BM_TRY_STATUS(store::upkeep_sources(conn));
  std::string id = uuid_v4();
  int64_t now = unix_millis_now();
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO documents(id,source_id,title,modality,status,captured_at,created_at,updated_at) "
                      "VALUES(?1,'authored','Untitled note','text','ready',?2,?2,?2)"));
  st.bind_all(id, now);
  BM_TRY_STATUS(st.run());
  // Json::array is spelled out because bare braces around a name and value would be read as an
  // object. The empty paragraph's plain text is a single line end, trimmed to nothing.
  Json body = {{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}}})}};
  return store_authored_note(conn, id, kUntitled, body.dump());
}

Result<Json> authored_note_create(store::ArchiveDb& db) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    BM_TRY(auto note, create_authored_note(conn));
    return store::serialize_authored_note(note);
  });
}

Result<Json> authored_note_get(store::ArchiveDb& db, const std::string& doc_id) {
  auto conn = db.read();
  BM_TRY(auto note, store::load_authored_note(*conn, doc_id));
  return store::serialize_authored_note(note);
}

Result<Json> authored_note_save(store::ArchiveDb& db, const std::string& doc_id,
                                const std::string& title_in, const std::string& body_json) {
  // Refused as document_rename refuses it, before anything is written.
  BM_TRY(std::string title, store::normalize_title(title_in));
  // The title is already normalized here, so a refused title never opens a transaction.
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    BM_TRY(auto note, store_authored_note(conn, doc_id, title, body_json));
    return store::serialize_authored_note(note);
  });
}

// Without other notes the answer is an empty array, not null.
Result<Json> authored_note_choices(store::ArchiveDb& db, std::string_view excluding_doc_id) {
  Json out = Json::array();
  auto conn = db.read();
  BM_TRY(auto st, conn->cached("SELECT id,title FROM documents WHERE source_id='authored' AND deleted_at IS NULL "
                               "AND id<>?1 ORDER BY updated_at DESC,title COLLATE NOCASE"));
  st.bind(1, excluding_doc_id);
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    Json choice = Json::object();
    choice["id"] = st.col_text(0);
    choice["title"] = st.col_text(1);
    out.push_back(std::move(choice));
  }
  return out;
}

}  // namespace bm::library
