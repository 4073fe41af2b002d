// The documents repository: the Document and LibraryRow records read from
// query columns by name, one document by id, the insert-or-refresh of a
// listed item, its stored media, and the append-only processing ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/records.h"

namespace bm::store {

class Connection;
class Statement;

struct Document {
  std::string id;
  std::string source_id;
  SourceKind source_kind = SourceKind::LocalFolder;
  std::optional<std::string> external_id;
  std::string title;
  std::optional<std::string> preview;
  Modality modality = Modality::Audio;
  DocumentStatus status = DocumentStatus::Pending;
  int64_t captured_at = 0;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> page_count;
  std::vector<ProcessedBy> processed_by;
  std::optional<std::string> media_sha;
  std::optional<std::string> media_ext;
  std::optional<std::string> peaks_sha;
  std::optional<std::string> narration_sha;
  std::optional<int64_t> narration_ms;
  std::optional<std::string> narration_voice;
  std::optional<int64_t> byte_size;
  std::optional<std::string> lang;
  bool starred = false;
  std::vector<std::string> tags;
  std::optional<std::string> error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> deleted_at;  // set while the document is in the Trash
  bool operator==(const Document&) const = default;
};

// The short row of the library list.
struct LibraryRow {
  std::string id;
  std::string title;
  std::string source_id;
  SourceKind source_kind = SourceKind::LocalFolder;
  Modality modality = Modality::Audio;
  DocumentStatus status = DocumentStatus::Pending;
  int64_t captured_at = 0;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> page_count;
  bool starred = false;
  std::vector<std::string> tags;
  std::optional<std::string> preview;
  bool operator==(const LibraryRow&) const = default;
};

// What a source hands over for documents::upsert; `id` is used only when a
// new row is made.
struct NewDocument {
  std::string id;
  std::string source_id;
  std::optional<std::string> external_id;
  std::string title;
  Modality modality = Modality::Audio;
  int64_t captured_at = 0;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> page_count;
  // The time was read off a copy (a name's date, a file's modification time)
  // rather than listed by the source: a note seen again keeps the earliest
  // one any copy gave, so a later copy of the same bytes does not re-date it.
  // Otherwise the listed time replaces the stored one.
  bool earliest_capture = false;
};

// Computed columns over `documents d`: the tags joined with U+0001, and the
// first four lines joined with one blank and cut to 140 characters.
inline constexpr const char* kDocumentTagsSql =
    "(SELECT group_concat(dt.tag, char(1)) FROM document_tags dt WHERE dt.doc_id = d.id)";
inline constexpr const char* kDocumentPreviewSql =
    "(SELECT substr(group_concat(p.text, ' '), 1, 140) FROM "
    "(SELECT text FROM segments WHERE doc_id = d.id ORDER BY ord LIMIT 4) p)";

// Objects with camelCase keys in field order, as the front end receives them.
Json document_to_json(const Document& d);
Json library_row_to_json(const LibraryRow& r);

// Reads the current row by column name (forgiving for enum texts and the
// ledger; a required column of another storage class fails the row).
Result<Document> document_from_row(const Statement& st);
Result<LibraryRow> library_row_from_row(const Statement& st);
// Steps a bound query to its end; the first row that fails to read ends it.
Result<std::vector<LibraryRow>> collect_library_rows(Statement& st);

// NotFound "document {id}" when no row has the id; trashed ones are returned.
Result<Document> get_document(Connection& conn, std::string_view id);
// Records the content hash, extension and size of the document's media; the
// duration only when given. An id without a row changes nothing.
Status set_document_media(Connection& conn, std::string_view id, std::string_view media_sha,
                          std::string_view media_ext, int64_t byte_size,
                          std::optional<int64_t> duration_ms);
// Adds one entry at the end of the ledger; a damaged ledger is replaced by
// one holding only the new entry.
Status append_processed_by(Connection& conn, std::string_view id, const ProcessedBy& entry);
// Takes back the last entry equal in every field to `entry` (a send that
// certainly never left). False when none matches: nothing is written.
// NotFound "document {id}" for an unknown id; a damaged ledger is Json.
Result<bool> remove_processed_by(Connection& conn, std::string_view id, const ProcessedBy& entry);
// Fills in the usage of work recorded before it was sent: the newest entry of
// that vendor and purpose without units gets units, unit kind and model.
// False when no entry matches (nothing is written); NotFound "document {id}"
// for an unknown id.
Result<bool> append_processed_by_tx(Connection& conn, std::string_view id, std::string_view vendor,
                                    std::string_view purpose, int64_t units, std::string_view unit_kind,
                                    std::string_view model);

namespace documents {

// Refreshes the row of (source, external id) when one exists - only capture
// time, duration, page count and update time change, so a trashed item stays
// in the Trash - and inserts a "pending" row otherwise. Returns the row's id.
Result<std::string> upsert(Connection& conn, const NewDocument& doc);

// The id of the row of (source, external id), or none.
Result<std::optional<std::string>> find_id(Connection& conn, std::string_view source_id,
                                           std::string_view external_id);

}  // namespace documents

}  // namespace bm::store
