// Reading linked excerpts with the availability and currency of the quoted
// transcript.
#include "store/linked_excerpts.h"

#include <string>
#include <utility>

#include "store/archive_db.h"
#include "store/row_reader.h"

namespace bm::store {

// Loads quotations that one note takes from another's transcript and marks each as still matching
// that transcript or not. Two queries share one column list, one selecting by the quoting note and
// one by the quoted note. Both run through the same loop, which turns each row into a struct and,
// for each row, looks up the quoted note's revision as it stands now. The flags are worked out at
// read time and not read from the excerpt's row, so they can differ between two reads of the same
// excerpt.
#define BM_EXCERPT_COLUMNS                                                                   \
  "SELECT id,destination_doc_id,source_doc_id,source_revision,source_fingerprint,segment_ids," \
  "start_ms,end_ms,quoted_text,source_title,speaker,created_at,"                               \
  "(SELECT title FROM documents WHERE id=destination_doc_id) FROM linked_excerpts"

// Oldest first, while the query by source below gives newest first; excerpts with equal created_at
// have no set order in either.
const char* const kExcerptsOfDestinationSql =
    BM_EXCERPT_COLUMNS " WHERE destination_doc_id=?1 ORDER BY created_at";
const char* const kExcerptsOfSourceSql =
    BM_EXCERPT_COLUMNS " WHERE source_doc_id=?1 ORDER BY created_at DESC";

#undef BM_EXCERPT_COLUMNS

namespace {

struct CurrentRevision {
  int64_t revision = 0;
  std::string fingerprint;
};

// The quoted note's revision while it is live; none when it is gone, in the
// Trash, has no revision yet, or the look-up fails.
std::optional<CurrentRevision> current_revision(Connection& conn, std::string_view doc_id) {
  // The inner join drops a note without a revision row, and the deleted_at test drops one in the
  // Trash, so both cases end as no row.
  auto st = conn.cached(
      "SELECT tr.revision,tr.fingerprint FROM transcript_revisions tr "
      "JOIN documents d ON d.id=tr.doc_id WHERE tr.doc_id=?1 AND d.deleted_at IS NULL");
  if (!st) return std::nullopt;
  st->bind(1, doc_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto revision = column_i64(*st, 0);
  auto fingerprint = column_text(*st, 1);
  if (!revision || !fingerprint) return std::nullopt;
  return CurrentRevision{*revision, std::move(*fingerprint)};
}

}  // namespace

// All or nothing: text that is not a JSON array, or one element that json_to_i64 rejects, gives an
// empty list, dropping ids already gathered. "[4,5]" gives 4 and 5; "[]" gives the same empty
// result as malformed text.
std::vector<int64_t> parse_segment_ids(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_array()) return {};
  std::vector<int64_t> ids;
  ids.reserve(value->size());
  for (const auto& v : *value) {
    auto id = json_to_i64(v);
    if (!id) return {};
    ids.push_back(*id);
  }
  return ids;
}

// Needs st to stand on a row whose columns follow the shared list, since fields are read by
// position (0 to 12). A new column belongs at the end, or these numbers must move with it.
Result<LinkedExcerpt> linked_excerpt_from_row(Connection& conn, const Statement& st) {
  LinkedExcerpt e;
  BM_TRY(e.source_doc_id, column_text(st, 2));
  auto current = current_revision(conn, e.source_doc_id);
  BM_TRY(e.source_revision, column_i64(st, 3));
  BM_TRY(e.source_fingerprint, column_text(st, 4));
  BM_TRY(e.id, column_text(st, 0));
  BM_TRY(e.destination_doc_id, column_text(st, 1));
  BM_TRY(e.destination_title, column_opt_text(st, 12));
  BM_TRY(std::string segment_ids, column_text(st, 5));
  BM_TRY(e.start_ms, column_i64(st, 6));
  BM_TRY(e.end_ms, column_i64(st, 7));
  BM_TRY(e.quoted_text, column_text(st, 8));
  BM_TRY(e.source_title, column_text(st, 9));
  BM_TRY(e.speaker, column_opt_text(st, 10));
  BM_TRY(e.created_at, column_i64(st, 11));
  e.segment_ids = parse_segment_ids(segment_ids);
  e.source_available = current.has_value();
  // Both parts must match: a stored revision 3 against a current revision 3 with another
  // fingerprint is not current. An unavailable source is never current.
  e.source_current = current && current->revision == e.source_revision &&
                     current->fingerprint == e.source_fingerprint;
  return e;
}

// The sql must select the shared columns and take the note's id as ?1. No matches give an empty
// list; one unreadable row fails the whole call.
Result<std::vector<LinkedExcerpt>> query_linked_excerpts(Connection& conn, std::string_view sql,
                                                         std::string_view doc_id) {
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, doc_id);
  std::vector<LinkedExcerpt> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    BM_TRY(auto excerpt, linked_excerpt_from_row(conn, st));
    out.push_back(std::move(excerpt));
  }
  return out;
}

Result<std::vector<LinkedExcerpt>> linked_excerpts_for_destination(Connection& conn,
                                                                   std::string_view doc_id) {
  return query_linked_excerpts(conn, kExcerptsOfDestinationSql, doc_id);
}

Result<std::vector<LinkedExcerpt>> linked_excerpts_for_source(Connection& conn,
                                                              std::string_view doc_id) {
  return query_linked_excerpts(conn, kExcerptsOfSourceSql, doc_id);
}

Json linked_excerpt_to_json(const LinkedExcerpt& e) {
  Json o = Json::object();
  o["id"] = e.id;
  o["destinationDocId"] = e.destination_doc_id;
  o["destinationTitle"] = json_opt(e.destination_title);
  o["sourceDocId"] = e.source_doc_id;
  o["sourceRevision"] = e.source_revision;
  o["sourceFingerprint"] = e.source_fingerprint;
  o["segmentIds"] = e.segment_ids;
  o["startMs"] = e.start_ms;
  o["endMs"] = e.end_ms;
  o["quotedText"] = e.quoted_text;
  o["sourceTitle"] = e.source_title;
  o["speaker"] = json_opt(e.speaker);
  o["createdAt"] = e.created_at;
  o["sourceAvailable"] = e.source_available;
  o["sourceCurrent"] = e.source_current;
  return o;
}

}  // namespace bm::store
