// Quoting transcript lines into authored notes: recording a quote's row from
// a selection of lines (times, text, speaker, the transcript revision it was
// taken from), the commands that quote into a new note, append to a note or
// attach a row for a node the page placed itself, and resolving where a
// quote plays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "store/archive_db.h"
#include "store/linked_excerpts.h"

namespace bm::library {

// Checks the selection of the source's lines and inserts one row for the
// destination note; answers the row as read back. Runs in the caller's
// transaction. A given excerpt id is kept when it is a UUID in one of its
// standard text forms and not yet taken; otherwise a fresh one is used.
Result<store::LinkedExcerpt> record_linked_excerpt(store::Connection& conn, std::string_view destination_doc_id,
                                                   std::string_view source_doc_id,
                                                   const std::vector<int64_t>& segment_ids,
                                                   std::optional<std::string> excerpt_id);

// The body node that quotes the row.
Json linked_excerpt_node(const store::LinkedExcerpt& e);

// True for 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, and that form after "urn:uuid:"; hex digits in either case.
bool is_uuid_text(std::string_view text);

// Where a quote plays, or why it cannot.
enum class ExcerptRefusal { MissingRelationship, Trashed, MissingSource, MissingTranscript };
struct ExcerptTarget {
  std::string source_doc_id;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const ExcerptTarget&) const = default;
};
using ExcerptResolution = std::variant<ExcerptTarget, ExcerptRefusal>;

// {"status":"ready","target":{sourceDocId,startMs,endMs}} or
// {"status":"refused","reason":...}.
Json excerpt_resolution_to_json(const ExcerptResolution& r);

// The commands: each takes the archive lock for its whole body; the writing
// ones run in one transaction and change nothing when they fail.
// {"destinationDocId", "excerpt"}: a new note "Quoted excerpt" holding the quote.
Result<Json> linked_excerpt_quote_new(store::ArchiveDb& db, std::string_view source_doc_id,
                                      const std::vector<int64_t>& segment_ids);
// Appends the quote to the end of a format-2 note and saves it.
Result<Json> linked_excerpt_insert(store::ArchiveDb& db, std::string_view destination_doc_id,
                                   std::string_view source_doc_id, const std::vector<int64_t>& segment_ids);
// Records the row only; the page places the node and the next save keeps it.
Result<Json> linked_excerpt_attach(store::ArchiveDb& db, std::string_view destination_doc_id,
                                   std::string_view source_doc_id, const std::vector<int64_t>& segment_ids,
                                   std::optional<std::string> excerpt_id);
// Refusals are answers; only database errors fail.
Result<ExcerptResolution> linked_excerpt_resolve(store::ArchiveDb& db, std::string_view destination_doc_id,
                                                 std::string_view excerpt_id);

}  // namespace bm::library
