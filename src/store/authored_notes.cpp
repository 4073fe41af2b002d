// Loading and validating authored notes. Every stored body is read with the
// strict JSON reader (127 levels of nesting at most), so a body that is too
// deep reads as damaged rather than being walked.
#include "store/authored_notes.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "store/archive_db.h"
#include "store/row_reader.h"

namespace bm::store {

namespace {

// Replaces the underlying parse or field error in read_body, so the reader of the message sees one
// sentence whether the stored text is not JSON or a format 1 body has a missing or mistyped field.
constexpr const char* kDamaged = "This authored note is damaged and was not overwritten.";
// The row's format_version and the version inside a format 1 body must agree: a row at 1 whose
// body is {"version":2,"markdown":"x"} is refused with this text instead of being shown.
constexpr const char* kInconsistent =
    "This authored note has inconsistent format metadata and was not overwritten.";

// "doc" has to be listed although it is the root type, because validate_authored_body passes the
// root through validate_node too. A type absent from this list makes the whole note fail to load,
// not just the node that uses it.
constexpr std::array<std::string_view, 10> kNodeTypes = {
    "doc",        "paragraph",   "heading",  "text",       "hardBreak",
    "bulletList", "orderedList", "listItem", "blockquote", "linkedExcerpt"};
constexpr std::array<std::string_view, 4> kMarkTypes = {"bold", "italic", "link",
                                                        "machineWritten"};
// Matched from the first character and case-sensitively, so an address that starts with upper-case
// "HTTPS" or with a space is refused.
constexpr std::array<std::string_view, 4> kLinkPrefixes = {"https://", "http://", "mailto:",
                                                           "brindlemoor://"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

AppError body_error(std::string text) { return AppError::msg(std::move(text)); }

// Missing attrs, a missing href, an href that is not a string and an unlisted prefix all fall
// through to the same error; success needs a positive match.
Status validate_link_mark(const Json& mark) {
  auto attrs = mark.find("attrs");
  if (attrs != mark.end() && attrs->is_object()) {
    auto href = attrs->find("href");
    if (href != attrs->end() && href->is_string()) {
      const auto& text = href->get_ref<const std::string&>();
      for (auto prefix : kLinkPrefixes)
        if (std::string_view(text).starts_with(prefix)) return {};
    }
  }
  return fail(body_error("Authored note links must use http, https, mailto, or brindlemoor."));
}

Status validate_marks(const Json& marks) {
  if (!marks.is_array()) return fail(body_error("Authored note marks must be a list."));
  for (const auto& mark : marks) {
    // Stays empty unless the mark is an object with a string type, so a malformed mark is reported
    // as "Unsupported authored note mark: ." with no name in it.
    std::string type;
    bool known = false;
    if (mark.is_object()) {
      auto t = mark.find("type");
      if (t != mark.end() && t->is_string()) {
        type = t->get<std::string>();
        known = contains(kMarkTypes, type);
      }
    }
    if (!known) return fail(body_error(fmt::format("Unsupported authored note mark: {}.", type)));
    if (type == "link") BM_TRY_STATUS(validate_link_mark(mark));
  }
  return {};
}

// One node's own checks; its children are the caller's to visit.
Status validate_node(const Json& node) {
  if (!node.is_object()) return fail(body_error("The authored note body is not a document node."));
  auto type = node.find("type");
  if (type == node.end() || !type->is_string())
    return fail(body_error("An authored note node has no type."));
  const auto& name = type->get_ref<const std::string&>();
  if (!contains(kNodeTypes, name))
    return fail(body_error(fmt::format("Unsupported authored note node: {}.", name)));
  // Both "marks" and "content" may be absent, but once the key exists its value must be a list; an
  // explicit null is refused.
  if (auto marks = node.find("marks"); marks != node.end()) BM_TRY_STATUS(validate_marks(*marks));
  if (auto content = node.find("content"); content != node.end() && !content->is_array())
    return fail(body_error("Authored note node content must be a list."));
  return {};
}

// The stored format_version picks the reader, and just one of markdown and body_json is filled. A
// version other than 1 or 2 fails with its number in the message, so a note in an unknown format
// is never taken for an empty one.
Result<AuthoredNote> read_body(AuthoredNote note, std::string_view body) {
  if (note.format_version == 1) {
    auto value = parse_json_strict(body);
    if (!value) return fail(body_error(kDamaged));
    auto reader = RecordReader::open(*value, "V1Body", {"version", "markdown"});
    if (!reader) return fail(body_error(kDamaged));
    auto version = reader->i64("version");
    auto markdown = reader->str("markdown");
    if (!version || !markdown) return fail(body_error(kDamaged));
    if (*version != 1) return fail(body_error(kInconsistent));
    note.markdown = std::move(*markdown);
    return note;
  }
  if (note.format_version == 2) {
    auto value = parse_authored_body(body);
    if (!value) return fail(body_error(kDamaged));
    // Validation errors pass through with their own sentence, unlike parse errors, so the message
    // can name the unsupported node or mark.
    BM_TRY_STATUS(validate_authored_body(*value));
    // Keeps the stored text itself; writing the parsed value out again could change key order,
    // spacing or repeated keys.
    note.body_json = std::string(body);
    return note;
  }
  return fail(body_error(
      fmt::format("This note uses unsupported authored format version {}.", note.format_version)));
}

}  // namespace

Result<Json> parse_authored_body(std::string_view text) {
  // A rich-text body is read as a generic value: a repeated key keeps its
  // last value, as in any other stored JSON document.
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  return parse_json_strict(text, options);
}

Status validate_authored_body(const Json& body) {
  if (!body.is_object()) return fail(body_error("The authored note body must start with a document node."));
  auto root_type = body.find("type");
  if (root_type == body.end() || !root_type->is_string() || root_type->get_ref<const std::string&>() != "doc")
    return fail(body_error("The authored note body must start with a document node."));

  // Depth first, children in order: a node is checked before its first child
  // and after every node of its elder siblings' subtrees.
  std::vector<const Json*> pending{&body};
  // The stack holds pointers into `body`, which stays unmodified during the walk, so they remain
  // valid until the last node is checked.
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    BM_TRY_STATUS(validate_node(*node));
    auto content = node->find("content");
    if (content == node->end()) continue;
    // Pushed last to first because the back is popped next: for children A and B, where A holds
    // a1, the visits run A, a1, B. The fault returned is therefore the first in document order.
    // validate_node has already proved that content is a list.
    for (auto it = content->rbegin(); it != content->rend(); ++it) pending.push_back(&*it);
  }
  return {};
}

Result<AuthoredNote> load_authored_note(Connection& conn, std::string_view doc_id) {
  auto st = conn.cached(
      "SELECT a.doc_id,d.title,a.format_version,a.body_json,a.plain_text,a.revision,a.saved_at "
      "FROM authored_notes a JOIN documents d ON d.id=a.doc_id WHERE a.doc_id=?1");
  if (!st) return fail(std::move(st).error());
  st->bind(1, doc_id);
  BM_TRY(bool row, st->step());
  // The inner join also ends here when the authored_notes row exists but its documents row does
  // not.
  if (!row) return fail(AppError::not_found(fmt::format("authored note {}", doc_id)));

  // A row that cannot be read is the database's failure, not a missing note.
  AuthoredNote note;
  // The positions follow the SELECT list above, so a change to that list must be matched here. A
  // null or a value of another storage class returns a database error before the body is looked
  // at.
  BM_TRY(note.doc_id, column_text(*st, 0));
  BM_TRY(note.title, column_text(*st, 1));
  BM_TRY(note.format_version, column_i64(*st, 2));
  BM_TRY(std::string body, column_text(*st, 3));
  BM_TRY(note.plain_text, column_text(*st, 4));
  BM_TRY(note.revision, column_i64(*st, 5));
  BM_TRY(note.saved_at, column_i64(*st, 6));
  return read_body(std::move(note), body);
}

// Every key is written for both formats; the field the format does not use goes out as an empty
// string. bodyJson is the body's text as a JSON string, not a nested object.
Json serialize_authored_note(const AuthoredNote& note) {
  Json o = Json::object();
  o["docId"] = note.doc_id;
  o["title"] = note.title;
  o["formatVersion"] = note.format_version;
  o["markdown"] = note.markdown;
  o["bodyJson"] = note.body_json;
  o["plainText"] = note.plain_text;
  o["revision"] = note.revision;
  o["savedAt"] = note.saved_at;
  return o;
}

}  // namespace bm::store
