// Line corrections, their revert, and speaker names.
#include "library/correction_commands.h"

#include "core/clock.h"
#include "search/reindex.h"
#include "search/speaker_display_name.h"
#include "store/segments.h"
#include "store/text_trim.h"

namespace bm::library {

using store::Connection;

namespace {

// Corrects single lines of a document, undoes corrections and names speakers. Each change takes
// the archive lock, writes its rows and then calls refresh_document_index under the same lock, so
// that search follows the new text or name. segment_edits keeps the text from before the first
// correction, and segment_revert restores the line from it. Listing speakers only reads.
Json speaker_name_json(std::string_view doc_id, std::string_view label, std::string_view name) {
  Json j = Json::object();
  j["docId"] = doc_id;
  j["label"] = label;
  j["name"] = name;
  return j;
}

// The edit's `was`, or none when the line was never corrected (or the row
// cannot be read, which counts the same).
std::optional<std::string> earlier_was(Connection& conn, std::string_view doc_id, int64_t ord) {
  // A failed prepare, a failed step and an absent row all end as none, so callers cannot tell an
  // error from a line never corrected.
  auto st = conn.cached("SELECT was FROM segment_edits WHERE doc_id = ?1 AND ord = ?2");
  if (!st) return std::nullopt;
  st->bind_all(doc_id, ord);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->col_text(0);
}

}  // namespace

// Gives the number of chunks written, or 0 without touching the index when no chunker is
// installed. It opens a transaction of its own, so callers finish theirs first.
Result<size_t> refresh_document_index(Connection& conn, const search::ChunkerSlot& slot,
                                      std::string_view doc_id) {
  if (!slot.installed()) return size_t{0};
  BM_TRY(auto tx, conn.begin());
  BM_TRY(size_t chunks, search::reindex_document(conn, slot, doc_id));
  BM_TRY_STATUS(tx.commit());
  return chunks;
}

// Fails when the document has no line at ord, before anything is written. The lock is held from
// the first read through the reindexing.
Result<Json> segment_edit(store::ArchiveDb& db, const search::ChunkerSlot& slot, std::string_view doc_id,
                          int64_t ord, std::string_view text) {
  std::string trimmed(store::trim_unicode_space(text));
  auto conn = db.lock();
  {
    // The edit row and its line go together: an edit without its line would
    // be re-applied over a later conversion the user never corrected.
    BM_TRY(auto tx, conn->begin());
    // Stays empty for a line without a page number and is stored in the edit as null.
    std::optional<int64_t> page_no;
    std::string current;
    {
      BM_TRY(auto st, conn->cached("SELECT page_no, text FROM segments WHERE doc_id = ?1 AND ord = ?2"));
      st.bind_all(doc_id, ord);
      BM_TRY(bool row, st.step());
      if (!row) return fail(AppError::db("Query returned no rows"));
      page_no = st.col_opt_i64(0);
      current = st.col_text(1);
    }
    // Keeps the oldest text across repeated corrections. If "helo" is changed to "hello" and then
    // to "hello!", the second edit finds "helo" in the existing row and stores that again, not
    // "hello", so a revert gives "helo".
    std::string was = earlier_was(*conn, doc_id, ord).value_or(current);
    {
      BM_TRY(auto st, conn->cached(
                          "INSERT OR REPLACE INTO segment_edits(doc_id, page_no, ord, was, text, edited_at) "
                          "VALUES(?1,?2,?3,?4,?5,?6)"));
      st.bind_all(doc_id, page_no, ord, was, trimmed, unix_millis_now());
      BM_TRY_STATUS(st.run());
    }
    {
      // The origin changes with the text, marking the line as written by a person.
      BM_TRY(auto st, conn->cached(
                          "UPDATE segments SET text = ?3, origin = 'human' WHERE doc_id = ?1 AND ord = ?2"));
      st.bind_all(doc_id, ord, trimmed);
      BM_TRY_STATUS(st.run());
    }
    // Recorded before the commit, so the new revision and the changed line are kept or dropped
    // together.
    BM_TRY_STATUS(store::segments::record_next_revision(*conn, doc_id));
    BM_TRY_STATUS(tx.commit());
  }
  BM_TRY(size_t chunks, refresh_document_index(*conn, slot, doc_id));
  (void)chunks;
  return Json(nullptr);
}

// Answers false, with nothing written, when earlier_was finds no edit, and true once the old text
// is back. The lock is taken before that read, so the edit cannot change before it is deleted.
Result<Json> segment_revert(store::ArchiveDb& db, const search::ChunkerSlot& slot, std::string_view doc_id,
                            int64_t ord) {
  auto conn = db.lock();
  std::optional<std::string> was = earlier_was(*conn, doc_id, ord);
  if (!was) return Json(false);
  {
    BM_TRY(auto tx, conn->begin());
    {
      // Removing the edit makes the line count as never corrected, so a later correction takes the
      // restored text as its new `was`.
      BM_TRY(auto st, conn->cached("DELETE FROM segment_edits WHERE doc_id = ?1 AND ord = ?2"));
      st.bind_all(doc_id, ord);
      BM_TRY_STATUS(st.run());
    }
    {
      // The origin before the correction is not kept; the line reads as
      // recognised text again.
      BM_TRY(auto st, conn->cached(
                          "UPDATE segments SET text = ?3, origin = 'apple-vision' WHERE doc_id = ?1 AND ord = ?2"));
      st.bind_all(doc_id, ord, *was);
      BM_TRY_STATUS(st.run());
    }
    BM_TRY_STATUS(store::segments::record_next_revision(*conn, doc_id));
    BM_TRY_STATUS(tx.commit());
  }
  BM_TRY(size_t chunks, refresh_document_index(*conn, slot, doc_id));
  (void)chunks;
  return Json(true);
}

// Has two forms. Without a document it lists each distinct name once, with docId and label empty;
// with one it lists the labels found in that document's lines.
Result<Json> speakers_list(store::ArchiveDb& db, std::optional<std::string_view> doc_id) {
  auto conn = db.read();
  Json out = Json::array();
  if (!doc_id) {
    BM_TRY(auto st, conn->cached("SELECT DISTINCT name FROM speaker_names ORDER BY name COLLATE NOCASE"));
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      out.push_back(speaker_name_json("", "", st.col_text(0)));
    }
    return out;
  }
  BM_TRY(auto names, store::load_speaker_names(*conn, *doc_id));
  // Orders speakers by first appearance: if A first speaks at ord 3 and B at ord 1, B comes first.
  // Lines without a speaker are left out.
  BM_TRY(auto st, conn->cached(
                      "SELECT speaker FROM segments WHERE doc_id=?1 AND speaker IS NOT NULL "
                      "GROUP BY speaker ORDER BY min(ord)"));
  st.bind(1, *doc_id);
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    std::string label = st.col_text(0);
    // Built from the labels in the lines, so a stored name whose label no longer occurs there is
    // not listed.
    out.push_back(speaker_name_json(*doc_id, label, search::speaker_display_name(names, label)));
  }
  return out;
}

// A name that is blank after trimming removes the stored one. Each branch changes the table with a
// single statement, so no explicit transaction is opened for it.
Result<Json> speaker_rename(store::ArchiveDb& db, const search::ChunkerSlot& slot, std::string_view doc_id,
                            std::string_view label, std::string_view name) {
  std::string_view trimmed = store::trim_unicode_space(name);
  auto conn = db.lock();
  if (trimmed.empty()) {
    BM_TRY(auto st, conn->cached("DELETE FROM speaker_names WHERE doc_id=?1 AND label=?2"));
    st.bind_all(doc_id, label);
    BM_TRY_STATUS(st.run());
    // Nothing was removed, so the names are unchanged and the reindexing is skipped.
    if (conn->changes() == 0) return Json(nullptr);
  } else {
    // One row per document and label: renaming the same label again overwrites its name.
    BM_TRY(auto st, conn->cached(
                        "INSERT INTO speaker_names(doc_id,label,name) VALUES(?1,?2,?3) "
                        "ON CONFLICT(doc_id,label) DO UPDATE SET name = excluded.name"));
    st.bind_all(doc_id, label, trimmed);
    BM_TRY_STATUS(st.run());
  }
  BM_TRY(size_t chunks, refresh_document_index(*conn, slot, doc_id));
  (void)chunks;
  return Json(nullptr);
}

}  // namespace bm::library
