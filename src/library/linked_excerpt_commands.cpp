// Linked excerpts: a quote's row and the body node that names it are written
// in one transaction, so a note never holds a node without its row nor gets a
// row for a quote that failed.
#include "library/linked_excerpt_commands.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "core/text.h"
#include "library/authored_note_commands.h"
#include "library/in_transaction.h"
#include "store/authored_notes.h"
#include "store/documents.h"
#include "store/segments.h"
#include "store/text_trim.h"

namespace bm::library {

namespace {

using store::Connection;

// Checks shape only: with hyphens at 8, 13, 18 and 23, the other 32 places must be hex digits.
// Version and variant digits are not looked at.
bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex_digit(t[i])) return false;
  }
  return true;
}

// Folds only the ASCII capitals of text, so the prefix must be passed in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The selected lines in transcript order, with what a quote keeps of them.
struct Selection {
  // After read_selection succeeds, start_ms is strictly below end_ms.
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string quoted_text;
  // Set only when the selected lines name exactly one distinct speaker.
  std::optional<std::string> speaker;
};

// Filters the source's full line list instead of looking up each id, so the quote follows the
// order of list_segments, whatever order the ids came in.
Result<Selection> read_selection(Connection& conn, std::string_view source_doc_id,
                                 const std::vector<int64_t>& segment_ids) {
  BM_TRY(auto lines, store::list_segments(conn, source_doc_id));
  // The set folds repeated ids while segment_ids keeps them: 5, 5, 6 keeps two lines against three
  // ids, which the size check below refuses.
  std::set<int64_t> wanted(segment_ids.begin(), segment_ids.end());
  std::vector<const store::Segment*> kept;
  for (const auto& line : lines)
    if (wanted.contains(line.id)) kept.push_back(&line);
  // A line of another note, one that is gone, or an id given twice.
  if (kept.size() != segment_ids.size())
    return fail(AppError::msg("The selected transcript range changed. Select it again."));

  std::optional<int64_t> start;
  std::optional<int64_t> end;
  // Lines may lack times, so the start comes from the first line that has one and the end from the
  // last that has one. Three lines timed (none, none), (1000, 2000), (2500, none) give 1000 to
  // 2000.
  for (const auto* line : kept)
    if (line->t_start_ms) {
      start = line->t_start_ms;
      break;
    }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if ((*it)->t_end_ms) {
      end = (*it)->t_end_ms;
      break;
    }
  if (!start || !end) return fail(AppError::msg("This transcript selection has no audio timing."));
  // Equal times are refused as well, since a range of no length has nothing to play.
  if (*start >= *end) return fail(AppError::msg("This transcript selection has no playable range."));

  Selection out;
  out.start_ms = *start;
  out.end_ms = *end;
  std::set<std::string> speakers;
  for (const auto* line : kept) {
    // A line that is blank after trimming adds neither text nor a line break, but its speaker
    // still counts below.
    std::string_view text = store::trim_unicode_space(line->text);
    if (!text.empty()) {
      if (!out.quoted_text.empty()) out.quoted_text += '\n';
      out.quoted_text += text;
    }
    // Lines without a speaker do not spoil the match: Ann, none, Ann keeps Ann, while Ann, Ben
    // leaves the speaker unset.
    if (line->speaker) speakers.insert(*line->speaker);
  }
  if (speakers.size() == 1) out.speaker = *speakers.begin();
  return out;
}

// Replaces an unusable id silently instead of failing, so callers must take the id from the stored
// row and not from what they passed. A kept id stays in the spelling it was given.
Result<std::string> choose_excerpt_id(Connection& conn, std::optional<std::string> given) {
  std::string id = given && is_uuid_text(*given) ? std::move(*given) : uuid_v4();
  BM_TRY(auto taken, conn.cached("SELECT EXISTS(SELECT 1 FROM linked_excerpts WHERE id=?1)"));
  taken.bind(1, id);
  BM_TRY(bool row, taken.step());
  // A fresh random id cannot realistically collide, so it is not checked again.
  if (row && taken.col_i64(0) != 0) id = uuid_v4();
  return id;
}

// Searches the destination's excerpts as the store reads them, so callers get the saved row rather
// than the values they bound.
Result<store::LinkedExcerpt> read_back(Connection& conn, std::string_view destination_doc_id, std::string_view id) {
  BM_TRY(auto rows, store::linked_excerpts_for_destination(conn, destination_doc_id));
  for (auto& row : rows)
    if (row.id == id) return std::move(row);
  return fail(AppError::msg("The linked excerpt was not saved."));
}

}  // namespace

// The length picks the form: 32 is bare digits, 38 needs both braces, and the URN form is 9 + 36 =
// 45. Everything else, including 38 characters without braces, falls through to the last check,
// which accepts only 36.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex_digit);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (starts_with_ignoring_case(text, kUrn)) return is_hyphenated_uuid(text.substr(kUrn.size()));
  return is_hyphenated_uuid(text);
}

// All checks come before the insert, so a refused selection, a source without a revision or an
// unusable destination leaves no row. The caller's transaction keeps these reads and the insert
// consistent, and undoes the row if a later step of the caller fails.
Result<store::LinkedExcerpt> record_linked_excerpt(Connection& conn, std::string_view destination_doc_id,
                                                   std::string_view source_doc_id,
                                                   const std::vector<int64_t>& segment_ids,
                                                   std::optional<std::string> excerpt_id) {
  if (segment_ids.empty()) return fail(AppError::msg("Select transcript text before quoting it."));
  BM_TRY(store::Document source, store::get_document(conn, source_doc_id));
  BM_TRY(Selection selection, read_selection(conn, source_doc_id, segment_ids));

  // Revision and fingerprint are stored with the quote to record which state of the transcript its
  // copied text and times came from.
  BM_TRY(auto revision, conn.cached("SELECT revision,fingerprint FROM transcript_revisions WHERE doc_id=?1"));
  revision.bind(1, source_doc_id);
  BM_TRY(bool has_revision, revision.step());
  if (!has_revision) return fail(AppError::msg("The source transcript has no stable revision yet."));
  int64_t source_revision = revision.col_i64(0);
  std::string fingerprint = revision.col_text(1);
  // Both columns are copied out first, because the reset ends the row they are read from.
  revision.reset();

  // The loaded note is discarded; the call is here so that a destination that cannot be loaded as
  // an authored note stops the command before anything is inserted.
  BM_TRY_STATUS(store::load_authored_note(conn, destination_doc_id));
  BM_TRY(std::string id, choose_excerpt_id(conn, std::move(excerpt_id)));
  int64_t created_at = unix_millis_now();
  // Stored as a JSON array in the caller's order, for example [12,13], while the quoted text
  // follows transcript order.
  std::string ids_text = Json(segment_ids).dump();

  BM_TRY(auto insert,
         conn.cached("INSERT INTO linked_excerpts(id,destination_doc_id,source_doc_id,source_revision,"
                     "source_fingerprint,segment_ids,start_ms,end_ms,quoted_text,source_title,speaker,created_at) "
                     "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"));
  // The values bind by position to ?1 through ?12, so this order must stay in step with the column
  // list above.
  insert.bind_all(id, destination_doc_id, source_doc_id, source_revision, fingerprint, ids_text, selection.start_ms,
                  selection.end_ms, selection.quoted_text, source.title, selection.speaker, created_at);
  BM_TRY_STATUS(insert.run());
  return read_back(conn, destination_doc_id, id);
}

// excerptId ties the node to its row. The text, title and times are copied into the node too, so
// the body carries them without reading the row.
Json linked_excerpt_node(const store::LinkedExcerpt& e) {
  Json attrs = Json::object();
  attrs["excerptId"] = e.id;
  attrs["quotedText"] = e.quoted_text;
  attrs["sourceTitle"] = e.source_title;
  attrs["sourceDocId"] = e.source_doc_id;
  attrs["startMs"] = e.start_ms;
  attrs["endMs"] = e.end_ms;
  Json node = Json::object();
  node["type"] = "linkedExcerpt";
  node["attrs"] = std::move(attrs);
  return node;
}

Json excerpt_resolution_to_json(const ExcerptResolution& r) {
  Json out = Json::object();
  if (const auto* target = std::get_if<ExcerptTarget>(&r)) {
    out["status"] = "ready";
    Json t = Json::object();
    t["sourceDocId"] = target->source_doc_id;
    t["startMs"] = target->start_ms;
    t["endMs"] = target->end_ms;
    out["target"] = std::move(t);
    return out;
  }
  // Indexed by the enum's value, so the order must match ExcerptRefusal: Trashed is 1 and gives
  // "trashed". A new enumerator needs its text here, or the index runs past the array.
  constexpr const char* kReasons[] = {"missingRelationship", "trashed", "missingSource", "missingTranscript"};
  out["status"] = "refused";
  out["reason"] = kReasons[static_cast<size_t>(std::get<ExcerptRefusal>(r))];
  return out;
}

// The order is forced: the row needs the new note's id, and the body needs the row's id. Since the
// note is created inside the same transaction, a refused selection leaves no empty note behind.
Result<Json> linked_excerpt_quote_new(store::ArchiveDb& db, std::string_view source_doc_id,
                                      const std::vector<int64_t>& segment_ids) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    BM_TRY(store::AuthoredNote note, create_authored_note(conn));
    BM_TRY(store::LinkedExcerpt excerpt,
           record_linked_excerpt(conn, note.doc_id, source_doc_id, segment_ids, std::nullopt));
    Json body = {{"type", "doc"}, {"content", Json::array({linked_excerpt_node(excerpt)})}};
    BM_TRY_STATUS(store_authored_note(conn, note.doc_id, "Quoted excerpt", body.dump()));
    // Read again so the answer carries the note's saved title, not the
    // placeholder it had when the row was written.
    BM_TRY(excerpt, read_back(conn, note.doc_id, excerpt.id));
    Json out = Json::object();
    out["destinationDocId"] = note.doc_id;
    out["excerpt"] = store::linked_excerpt_to_json(excerpt);
    return out;
  });
}

// The note's own title is passed back unchanged when the body is saved, so only the content grows.
Result<Json> linked_excerpt_insert(store::ArchiveDb& db, std::string_view destination_doc_id,
                                   std::string_view source_doc_id, const std::vector<int64_t>& segment_ids) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    BM_TRY(store::AuthoredNote note, store::load_authored_note(conn, destination_doc_id));
    // Checked before the row is recorded, as the node is only appended to a format 2 body.
    if (note.format_version != 2)
      return fail(AppError::msg("Open and save this older authored note once before inserting an excerpt."));
    BM_TRY(store::LinkedExcerpt excerpt,
           record_linked_excerpt(conn, destination_doc_id, source_doc_id, segment_ids, std::nullopt));
    BM_TRY(Json body, store::parse_authored_body(note.body_json));
    // The excerpt's row is already inserted at this point; failing here drops the transaction,
    // which takes the row out again.
    auto content = body.is_object() ? body.find("content") : body.end();
    if (!body.is_object() || content == body.end() || !content->is_array())
      return fail(AppError::msg("The destination note has no document content."));
    // content is an iterator into body, so this changes body itself, which is dumped on the next
    // line.
    content->push_back(linked_excerpt_node(excerpt));
    BM_TRY_STATUS(store_authored_note(conn, destination_doc_id, note.title, body.dump()));
    return store::linked_excerpt_to_json(excerpt);
  });
}

// Does not touch the note's body. The answer holds the id actually in use, which differs from
// excerpt_id when that one was taken or is not a UUID.
Result<Json> linked_excerpt_attach(store::ArchiveDb& db, std::string_view destination_doc_id,
                                   std::string_view source_doc_id, const std::vector<int64_t>& segment_ids,
                                   std::optional<std::string> excerpt_id) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    BM_TRY(store::LinkedExcerpt excerpt,
           record_linked_excerpt(conn, destination_doc_id, source_doc_id, segment_ids, std::move(excerpt_id)));
    return store::linked_excerpt_to_json(excerpt);
  });
}

// The checks run from the quote to its source, and the first that fails is the answer: a trashed
// source that also lacks a transcript revision answers Trashed, not MissingTranscript.
Result<ExcerptResolution> linked_excerpt_resolve(store::ArchiveDb& db, std::string_view destination_doc_id,
                                                 std::string_view excerpt_id) {
  auto conn = db.lock();
  // Read-only, but in one transaction so both reads see the same archive.
  BM_TRY(auto tx, conn->begin());
  // Both ids must match, so an excerpt that belongs to another note counts as a missing
  // relationship.
  BM_TRY(auto row, conn->cached("SELECT source_doc_id,start_ms,end_ms FROM linked_excerpts "
                                "WHERE id=?1 AND destination_doc_id=?2"));
  row.bind_all(excerpt_id, destination_doc_id);
  BM_TRY(bool found, row.step());
  // This and the later refusals return without a commit; the rollback loses nothing, because
  // nothing was written.
  if (!found) return ExcerptRefusal::MissingRelationship;
  ExcerptTarget target{row.col_text(0), row.col_i64(1), row.col_i64(2)};
  row.reset();

  BM_TRY(auto source, conn->cached("SELECT deleted_at, EXISTS(SELECT 1 FROM transcript_revisions "
                                   "WHERE doc_id=documents.id) FROM documents WHERE id=?1"));
  source.bind(1, target.source_doc_id);
  BM_TRY(bool exists, source.step());
  if (!exists) return ExcerptRefusal::MissingSource;
  // Both flags are read before the reset, which ends the row.
  bool trashed = !source.col_is_null(0);
  bool has_revision = source.col_i64(1) != 0;
  source.reset();
  if (trashed) return ExcerptRefusal::Trashed;
  if (!has_revision) return ExcerptRefusal::MissingTranscript;
  BM_TRY_STATUS(tx.commit());
  return target;
}

}  // namespace bm::library
