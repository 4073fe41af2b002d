// Authored notes as the library writes them: creating a note, storing a save
// (body checks, excerpt pruning, the note-link rewrite, the derived line and
// search chunk) and the three commands that answer the note's JSON form.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "store/archive_db.h"
#include "store/authored_notes.h"

namespace bm::library {

// Largest body text a save accepts, checked before the text is parsed.
inline constexpr size_t kMaxAuthoredBodyBytes = 5'000'000;

// The plain text of a rich-text body: text and quoted excerpts in order, one
// line end after each block, trimmed at both ends.
std::string authored_plain_text(const Json& body);

// Both run in the caller's transaction and leave a failed step's writes for
// the caller to roll back.
// A new "Untitled note" of the built-in source "authored" with an empty
// paragraph as its body, stored as revision 1.
Result<store::AuthoredNote> create_authored_note(store::Connection& conn);
// Checks and stores a save of the note; answers the note as stored.
Result<store::AuthoredNote> store_authored_note(store::Connection& conn, std::string_view doc_id,
                                                std::string_view title, std::string_view body_text);

// The commands: each takes the archive lock; create and save run in one
// transaction and change nothing when they fail.
Result<Json> authored_note_create(store::ArchiveDb& db);
Result<Json> authored_note_get(store::ArchiveDb& db, const std::string& doc_id);
Result<Json> authored_note_save(store::ArchiveDb& db, const std::string& doc_id,
                                const std::string& title, const std::string& body_json);
// The live authored notes a new link may point to, [{"id", "title"}], most
// recently updated first (ties by title, ignoring case), without the note
// named; an id that names no note excludes nothing.
Result<Json> authored_note_choices(store::ArchiveDb& db, std::string_view excluding_doc_id);

}  // namespace bm::library
