// Authored notes: the notes written inside the program. Loading one with its
// stored body checked (plain markdown in format 1, a rich-text tree in format
// 2), the validation of a rich-text body, and the note's JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace bm::store {

class Connection;

struct AuthoredNote {
  std::string doc_id;
  std::string title;
  int64_t format_version = 2;
  std::string markdown;   // format 1 only; empty otherwise
  std::string body_json;  // format 2 only: the stored body text unchanged
  std::string plain_text;
  int64_t revision = 1;
  int64_t saved_at = 0;
  bool operator==(const AuthoredNote&) const = default;
};

// Reads the note with its document title (a trashed one too). A note that
// cannot be read is NotFound "authored note {id}"; a damaged or unsupported
// body is a Msg error with the text the user sees. Never writes.
Result<AuthoredNote> load_authored_note(Connection& conn, std::string_view doc_id);

// Parses a rich-text body text with the strict reader (127 levels at most).
// A repeated key keeps its last value: the one rule for reading a stored body
// and a body being saved, so that every body that loads can be saved again.
// Not JSON is a Json error; callers put their own sentence on it.
Result<Json> parse_authored_body(std::string_view text);

// Checks a rich-text body: node and mark types, the list shapes, and link
// addresses (https, http, mailto and the program's own note address only).
// The first fault is a Msg error with its sentence. Works without recursion,
// so a deeply nested value cannot exhaust the stack.
Status validate_authored_body(const Json& body);

// {docId, title, formatVersion, markdown, bodyJson, plainText, revision, savedAt}.
Json serialize_authored_note(const AuthoredNote& note);

}  // namespace bm::store
