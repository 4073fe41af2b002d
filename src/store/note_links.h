// Links between authored notes (rows of `note_links`) read with the titles of
// both ends and whether the linked note can still be opened.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bm::store {

class Connection;
class Statement;

struct NoteLink {
  std::string from_doc_id;
  std::string to_doc_id;
  std::string from_title;
  std::optional<std::string> to_title;  // none when the linked note is gone
  bool target_available = false;        // exists and is not in the Trash
  bool operator==(const NoteLink&) const = default;
};

// Columns in order: linking id, linked id, linking title, linked title (may
// be null), availability flag (non-zero is true).
Result<NoteLink> note_link_from_row(const Statement& st);

// The links a note holds, oldest first.
Result<std::vector<NoteLink>> note_links_from(Connection& conn, std::string_view doc_id);
// The links that point at a note, newest first.
Result<std::vector<NoteLink>> note_backlinks(Connection& conn, std::string_view doc_id);

// The note ids an authored body links to through "brindlemoor://note/{id}"
// addresses (a "?" or "#" tail dropped, blanks trimmed), without repeats, in
// byte order. Walks the tree without recursion.
std::set<std::string> collect_note_link_targets(const Json& body);

// Replaces the rows of the note's outgoing links with the body's targets.
// A target that names no document fails with "Linked note {} does not
// exist."; a trashed one is accepted. Runs in the caller's transaction.
Status rewrite_note_links(Connection& conn, std::string_view doc_id, const Json& body);

// {fromDocId, toDocId, fromTitle, toTitle, targetAvailable}.
Json note_link_to_json(const NoteLink& link);
// A JSON array of the links in order.
Json serialize_note_link(const std::vector<NoteLink>& links);

}  // namespace bm::store
