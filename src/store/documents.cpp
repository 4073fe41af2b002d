// Reading and writing rows of `documents`; no transaction of its own, the
// caller holds the archive lock.
#include "store/documents.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/clock.h"
#include "store/archive_db.h"
#include "store/row_reader.h"

namespace bm::store {

namespace {

// The duration a statement sets from a claim (a listing's, a file's
// headers'): a recording with a waveform was measured by the decode that
// drew it, and a claim about the same recording does not replace that.
std::string claimed_duration(std::string_view claim, std::string_view same_recording) {
  // The result is SQL text evaluated against the row as it stood before the UPDATE. With a
  // waveform stored and 61000 ms measured, a claim of 60000 for the same recording leaves 61000;
  // without a waveform 60000 wins. A NULL claim falls through COALESCE and keeps what is stored.
  // Both arguments are spliced in as SQL, so they must be placeholders or fixed expressions, not
  // values.
  return fmt::format("CASE WHEN {} AND peaks_sha IS NOT NULL AND duration_ms > 0 THEN duration_ms "
                     "ELSE COALESCE({}, duration_ms) END",
                     same_recording, claim);
}

// Undoes the join made by kDocumentTagsSql, so the separator here and the char(1) there must
// change together. A document without tags has NULL in that column and gives an empty list.
std::vector<std::string> split_tags(const std::optional<std::string>& joined) {
  std::vector<std::string> out;
  if (!joined) return out;
  size_t start = 0;
  // The last piece has no separator after it, so its cut is the text's size and start then passes
  // the size, which ends the loop. For "ab", U+0001, "c" (size 4) the cuts are 2 and 4, and start
  // goes 0, 3, 5.
  while (start <= joined->size()) {
    size_t cut = joined->find('\x01', start);
    if (cut == std::string::npos) cut = joined->size();
    // Empty pieces are dropped, so doubled or trailing separators make no blank tags.
    if (cut > start) out.push_back(joined->substr(start, cut - start));
    start = cut + 1;
  }
  return out;
}

// The columns a Document and a LibraryRow share, by the same rules.
struct CommonColumns {
  std::string id, title, source_id;
  SourceKind kind = SourceKind::LocalFolder;
  Modality modality = Modality::Audio;
  DocumentStatus status = DocumentStatus::Pending;
  int64_t captured_at = 0;
  std::optional<int64_t> duration_ms, page_count;
  bool starred = false;
  std::vector<std::string> tags;
  std::optional<std::string> preview;
};

// The query has to supply kind, tags and preview under exactly these names beside the columns of
// documents, as get_document does with its aliases. The first column that fails to read ends the
// whole row.
Result<CommonColumns> read_common(const RowReader& r) {
  CommonColumns c;
  BM_TRY(c.id, r.text("id"));
  BM_TRY(c.title, r.text("title"));
  BM_TRY(c.source_id, r.text("source_id"));
  BM_TRY(auto kind, r.text("kind"));
  // A text the parser doesn't know becomes the same default the record structs start with; the two
  // enums below follow the same rule. The stored text is not changed by this.
  c.kind = parse_source_kind(kind).value_or(SourceKind::LocalFolder);
  BM_TRY(auto modality, r.text("modality"));
  c.modality = parse_modality(modality).value_or(Modality::Audio);
  BM_TRY(auto status, r.text("status"));
  c.status = parse_document_status(status).value_or(DocumentStatus::Pending);
  BM_TRY(c.captured_at, r.i64("captured_at"));
  BM_TRY(c.duration_ms, r.opt_i64("duration_ms"));
  BM_TRY(c.page_count, r.opt_i64("page_count"));
  BM_TRY(auto starred, r.i64("starred"));
  c.starred = starred != 0;
  BM_TRY(auto tags, r.opt_text("tags"));
  c.tags = split_tags(tags);
  BM_TRY(c.preview, r.opt_text("preview"));
  return c;
}

}  // namespace

Json document_to_json(const Document& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["sourceId"] = d.source_id;
  serialize_source_kind_field(o, "sourceKind", d.source_kind);
  o["externalId"] = json_opt(d.external_id);
  o["title"] = d.title;
  o["preview"] = json_opt(d.preview);
  serialize_modality_field(o, d.modality);
  o["status"] = std::string(to_text(d.status));
  o["capturedAt"] = d.captured_at;
  o["durationMs"] = json_opt(d.duration_ms);
  o["pageCount"] = json_opt(d.page_count);
  o["processedBy"] = serialize_processed_by_list(d.processed_by);
  o["mediaSha"] = json_opt(d.media_sha);
  o["mediaExt"] = json_opt(d.media_ext);
  o["peaksSha"] = json_opt(d.peaks_sha);
  o["narrationSha"] = json_opt(d.narration_sha);
  o["narrationMs"] = json_opt(d.narration_ms);
  o["narrationVoice"] = json_opt(d.narration_voice);
  o["byteSize"] = json_opt(d.byte_size);
  o["lang"] = json_opt(d.lang);
  o["starred"] = d.starred;
  o["tags"] = d.tags;
  o["error"] = json_opt(d.error);
  o["createdAt"] = d.created_at;
  o["updatedAt"] = d.updated_at;
  o["deletedAt"] = json_opt(d.deleted_at);
  return o;
}

// Each field shared with Document has the same key as in document_to_json, so a renamed key has to
// change in both.
Json library_row_to_json(const LibraryRow& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["sourceId"] = r.source_id;
  serialize_source_kind_field(o, "sourceKind", r.source_kind);
  serialize_modality_field(o, r.modality);
  o["status"] = std::string(to_text(r.status));
  o["capturedAt"] = r.captured_at;
  o["durationMs"] = json_opt(r.duration_ms);
  o["pageCount"] = json_opt(r.page_count);
  o["starred"] = r.starred;
  o["tags"] = r.tags;
  o["preview"] = json_opt(r.preview);
  return o;
}

namespace {

// Moves the shared columns into a Document or a LibraryRow.
template <typename T>
void assign_common(T& out, CommonColumns&& c) {
  // Works for any type whose members carry these names. A new shared column has to be added to
  // CommonColumns, read_common and here, or the record silently keeps its default. The strings and
  // tags are moved out, so c must not be read afterwards.
  out.id = std::move(c.id);
  out.title = std::move(c.title);
  out.source_id = std::move(c.source_id);
  out.source_kind = c.kind;
  out.modality = c.modality;
  out.status = c.status;
  out.captured_at = c.captured_at;
  out.duration_ms = c.duration_ms;
  out.page_count = c.page_count;
  out.starred = c.starred;
  out.tags = std::move(c.tags);
  out.preview = std::move(c.preview);
}

}  // namespace

Result<Document> document_from_row(const Statement& st) {
  RowReader r(st);
  BM_TRY(auto c, read_common(r));
  Document d;
  assign_common(d, std::move(c));
  BM_TRY(d.external_id, r.opt_text("external_id"));
  // A damaged ledger reads as empty rather than failing the document.
  if (auto ledger = r.text_or_none("processed_by")) {
    // Only this in-memory copy is left empty when parsing fails; the damaged text stays in the row
    // until append_processed_by overwrites it.
    auto parsed = parse_processed_by(*ledger);
    if (parsed) d.processed_by = std::move(*parsed);
  }
  BM_TRY(d.media_sha, r.opt_text("media_sha"));
  BM_TRY(d.media_ext, r.opt_text("media_ext"));
  BM_TRY(d.peaks_sha, r.opt_text("peaks_sha"));
  BM_TRY(d.narration_sha, r.opt_text("narration_sha"));
  BM_TRY(d.narration_ms, r.opt_i64("narration_ms"));
  BM_TRY(d.narration_voice, r.opt_text("narration_voice"));
  BM_TRY(d.byte_size, r.opt_i64("byte_size"));
  BM_TRY(d.lang, r.opt_text("lang"));
  BM_TRY(d.error, r.opt_text("error"));
  BM_TRY(d.created_at, r.i64("created_at"));
  BM_TRY(d.updated_at, r.i64("updated_at"));
  BM_TRY(d.deleted_at, r.opt_i64("deleted_at"));
  return d;
}

Result<LibraryRow> library_row_from_row(const Statement& st) {
  RowReader r(st);
  BM_TRY(auto c, read_common(r));
  LibraryRow row;
  assign_common(row, std::move(c));
  return row;
}

Result<std::vector<LibraryRow>> collect_library_rows(Statement& st) {
  return collect_rows(st, library_row_from_row);
}

Result<Document> get_document(Connection& conn, std::string_view id) {
  // Built once, on the first call, since the text never varies; only the id is bound. The inner
  // join means a document whose source row is gone reads as not found.
  static const std::string sql = fmt::format(
      "SELECT d.*, s.kind AS kind, {} AS tags, {} AS preview FROM documents d "
      "JOIN sources s ON s.id = d.source_id WHERE d.id = ?1",
      kDocumentTagsSql, kDocumentPreviewSql);
  BM_TRY(auto st, conn.cached(sql));
  st.bind(1, id);
  BM_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found(fmt::format("document {}", id)));
  return document_from_row(st);
}

// The hash comparison sees the stored media_sha, not the new one, because SET expressions read the
// old row. With hash A, a waveform and 61000 ms stored, a call with A and 60000 keeps 61000, while
// one with B and 60000 takes 60000. IS rather than = makes the test plain false when no hash is
// stored yet.
Status set_document_media(Connection& conn, std::string_view id, std::string_view media_sha,
                          std::string_view media_ext, int64_t byte_size,
                          std::optional<int64_t> duration_ms) {
  // Another file is another recording: its claim stands until it is drawn.
  static const std::string sql = fmt::format(
      "UPDATE documents SET media_sha = ?2, media_ext = ?3, byte_size = ?4, duration_ms = {}, "
      "updated_at = ?6 WHERE id = ?1",
      claimed_duration("?5", "media_sha IS ?2"));
  BM_TRY(auto st, conn.cached(sql));
  st.bind_all(id, media_sha, media_ext, byte_size, duration_ms, unix_millis_now());
  return st.run();
}

namespace {

// The stored ledger text; NotFound "document {id}" when no row has the id.
Result<std::string> read_ledger_text(Connection& conn, std::string_view id) {
  BM_TRY(auto st, conn.cached("SELECT processed_by FROM documents WHERE id=?1"));
  st.bind(1, id);
  BM_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found(fmt::format("document {}", id)));
  return RowReader(st).text("processed_by");
}

// Written with invalid UTF-8 replaced, so a stray byte never loses the ledger.
Status write_ledger(Connection& conn, std::string_view id, const std::vector<ProcessedBy>& list) {
  // The whole list is rewritten, so reading, changing and writing it must happen under one hold of
  // the archive lock, or an entry added in between is lost.
  BM_TRY(auto st, conn.cached("UPDATE documents SET processed_by=?2, updated_at=?3 WHERE id=?1"));
  st.bind_all(id, json_text(serialize_processed_by_list(list)), unix_millis_now());
  return st.run();
}

}  // namespace

Status append_processed_by(Connection& conn, std::string_view id, const ProcessedBy& entry) {
  // Any failure to read counts as no such note.
  auto ledger = read_ledger_text(conn, id);
  if (!ledger) return fail(AppError::not_found(fmt::format("document {}", id)));
  auto list = parse_processed_by(*ledger).value_or(std::vector<ProcessedBy>());
  // Entries stay oldest first; the backward searches in the two functions below rely on that to
  // find the newest.
  list.push_back(entry);
  return write_ledger(conn, id, list);
}

Result<bool> remove_processed_by(Connection& conn, std::string_view id, const ProcessedBy& entry) {
  BM_TRY(std::string ledger, read_ledger_text(conn, id));
  // Unlike append_processed_by, a ledger that fails to parse is returned as an error here, so its
  // text is not overwritten.
  BM_TRY(auto list, parse_processed_by(ledger));
  auto it = std::find(list.rbegin(), list.rend(), entry);
  if (it == list.rend()) return false;
  // A reverse iterator's base() is one past its element, so it is advanced once to get the forward
  // iterator erase needs. Removing A from [A, B, A] finds index 2 and leaves [A, B].
  list.erase(std::next(it).base());
  BM_TRY_STATUS(write_ledger(conn, id, list));
  return true;
}

Result<bool> append_processed_by_tx(Connection& conn, std::string_view id, std::string_view vendor,
                                    std::string_view purpose, int64_t units, std::string_view unit_kind,
                                    std::string_view model) {
  BM_TRY(std::string ledger, read_ledger_text(conn, id));
  // A ledger that no longer reads has no entry to complete.
  auto list = parse_processed_by(ledger);
  if (!list) return false;
  // Entries that already have units are complete and passed over. With two open entries for the
  // same vendor and purpose, the first call fills the later one, the second call the earlier one,
  // and a third returns false.
  auto open = std::find_if(list->rbegin(), list->rend(), [&](const ProcessedBy& e) {
    return e.vendor == vendor && e.purpose == purpose && !e.units;
  });
  if (open == list->rend()) return false;
  // open points into list, so these changes are what write_ledger stores below.
  open->units = units;
  open->unit_kind = std::string(unit_kind);
  open->model = std::string(model);
  BM_TRY_STATUS(write_ledger(conn, id, *list));
  return true;
}

namespace documents {

// Trashed rows are found too, which is how upsert refreshes a trashed item instead of inserting it
// a second time.
Result<std::optional<std::string>> find_id(Connection& conn, std::string_view source_id,
                                           std::string_view external_id) {
  BM_TRY(auto st, conn.cached("SELECT id FROM documents WHERE source_id = ?1 AND external_id = ?2"));
  st.bind_all(source_id, external_id);
  BM_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.col_text(0));
}

Result<std::string> upsert(Connection& conn, const NewDocument& doc) {
  int64_t now = unix_millis_now();
  // An item without an external id can't be matched to an earlier row, so it is inserted every
  // time.
  if (doc.external_id) {
    // A failed lookup is not reported: the insert below says what is wrong.
    std::optional<std::string> found = find_id(conn, doc.source_id, *doc.external_id).value_or(std::nullopt);
    if (found) {
      // With earliest_capture set, a stored 5000 and a new 3000 give 3000. Zero or less counts as
      // no time: a stored 0 and a new 3000 take the max, 3000. The "1" treats the item as the same
      // recording in every case, since no media hash is at hand to compare, so a measured duration
      // stands.
      static const std::string sql = fmt::format(
          "UPDATE documents SET captured_at = CASE WHEN NOT ?6 THEN ?2 "
          "WHEN captured_at > 0 AND ?2 > 0 THEN min(captured_at, ?2) ELSE max(captured_at, ?2) END, "
          "duration_ms = {}, page_count = COALESCE(?4, page_count), updated_at = ?5 WHERE id = ?1",
          claimed_duration("?3", "1"));
      BM_TRY(auto st, conn.cached(sql));
      st.bind_all(*found, doc.captured_at, doc.duration_ms, doc.page_count, now, doc.earliest_capture);
      BM_TRY_STATUS(st.run());
      // The existing row's id, which can differ from doc.id; callers must go on with the returned
      // one.
      return *found;
    }
  }
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO documents (id, source_id, external_id, title, modality, status, "
                      "captured_at, duration_ms, page_count, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, ?9, ?9)"));
  // now is bound once as ?9 and fills both created_at and updated_at, so a new row starts with the
  // two equal.
  st.bind_all(doc.id, doc.source_id, doc.external_id, doc.title, to_text(doc.modality),
              doc.captured_at, doc.duration_ms, doc.page_count, now);
  BM_TRY_STATUS(st.run());
  return doc.id;
}

}  // namespace documents

}  // namespace bm::store
