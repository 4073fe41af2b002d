/*
 * Creates, loads and saves authored notes in a fresh archive and reads the results back, mostly
 * with SQL. A save checks its title and body, then writes the note, the document title, one line
 * and one chunk, the note links and the excerpts still quoted, and the tests look at each of
 * these. Bodies are built as JSON text by small helpers. The fixture wraps the save twice, once
 * for bodies that must pass and once for those that must be refused. A snapshot of everything a
 * save touches shows that a refused one changes nothing.
 */
#include "library/authored_note_commands.h"

#include <string>
#include <vector>

#include "store/local_date.h"
#include "store/note_links.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::testing::add_doc;
using store::testing::DocSpec;
using store::testing::run_sql;

// A body of paragraphs, one per text (an empty text gives an empty paragraph).
std::string paragraphs(const std::vector<std::string>& texts) {
  Json content = Json::array();
  for (const auto& t : texts) {
    Json p = {{"type", "paragraph"}};
    // An empty text leaves the content key out altogether, which is the shape of the single
    // paragraph in a new note.
    if (!t.empty()) p["content"] = Json::array({Json{{"type", "text"}, {"text", t}}});
    content.push_back(p);
  }
  return Json{{"type", "doc"}, {"content", content}}.dump();
}

// Puts all addresses in one paragraph, each as the text "see" under its own link mark, so a test
// can give several links to one save.
std::string link_body(const std::vector<std::string>& hrefs) {
  Json content = Json::array();
  for (const auto& h : hrefs)
    content.push_back({{"type", "text"},
                       {"text", "see"},
                       {"marks", Json::array({Json{{"type", "link"}, {"attrs", {{"href", h}}}}})}});
  return Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}, {"content", content}}})}}
      .dump();
}

// Holds the commands' wrappers and the readers. A wrapper that returns a value cannot use ASSERT,
// so a failure is recorded with EXPECT and an empty value is handed on to the caller.
class AuthoredNotes : public store::testing::FreshArchive {
 protected:
  std::string create() {
    auto made = authored_note_create(*db_);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? (*made)["docId"].get<std::string>() : "";
  }
  Json save(const std::string& id, const std::string& title, const std::string& body) {
    auto saved = authored_note_save(*db_, id, title, body);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
    return saved ? *saved : Json();
  }
  // The title is a plain valid one, so only the id or the body can cause a refusal. A save that
  // goes through gives "saved", which then shows up in the failed comparison.
  std::string save_error(const std::string& id, const std::string& body) {
    auto saved = authored_note_save(*db_, id, "T", body);
    return saved ? "saved" : saved.error().message();
  }
  // Holds the archive's lock only for this query. An SQL error throws, which fails the test at
  // once, while a missing value becomes "<null>" so that it can be compared as text.
  std::string text(const std::string& sql) {
    auto lock = db_->lock();
    auto v = lock->query_text(sql);
    if (!v) throw std::runtime_error(v.error().message());
    return v->value_or("<null>");
  }
  // Everything a save writes for the note, as one text.
  std::string state_of(const std::string& id) {
    // The SQL is only known at run time, so fmt needs runtime() to accept it. Each {} takes the
    // document id; any other brace in these queries would be read as a format field.
    auto q = [&](const std::string& sql) { return text(fmt::format(fmt::runtime(sql), id)); };
    // group_concat over no rows is NULL, and NULL would swallow a whole || chain, hence the
    // coalesce calls. The revision and saved_at are included, so even a save that writes the same
    // body again would change this text.
    return q("SELECT body_json||'|'||revision||'|'||saved_at||'|'||format_version FROM authored_notes "
             "WHERE doc_id='{}'") +
           "#" + q("SELECT title FROM documents WHERE id='{}'") + "#" +
           q("SELECT coalesce(group_concat(to_doc_id),'') FROM note_links WHERE from_doc_id='{}'") + "#" +
           q("SELECT coalesce(group_concat(id),'') FROM linked_excerpts WHERE destination_doc_id='{}'") +
           "#" + q("SELECT coalesce(group_concat(text||'/'||origin),'') FROM segments WHERE doc_id='{}'") +
           "#" + q("SELECT coalesce(group_concat(header||'/'||text),'') FROM chunks WHERE doc_id='{}'") +
           "#" + q("SELECT revision||'/'||fingerprint FROM transcript_revisions WHERE doc_id='{}'") +
           "#" + text("SELECT coalesce(group_concat(k||'='||v),'') FROM meta");
  }
  // The source, its revision and the quoted words are fixed; tests vary only the excerpt's id and
  // the note it belongs to. The stored words differ from the "Q" that excerpt_body writes, so the
  // two can be told apart.
  void add_excerpt(const std::string& id, const std::string& destination) {
    auto lock = db_->lock();
    run_sql(*lock,
            "INSERT INTO linked_excerpts(id,destination_doc_id,source_doc_id,source_revision,"
            "source_fingerprint,segment_ids,start_ms,end_ms,quoted_text,source_title,created_at) "
            "VALUES(?1,?2,'rec',1,'f','[1]',0,1000,'Quoted words','Recording',1)",
            id, destination);
  }
  // A paragraph "A" comes first, then one quote per id, so the plain text for one id is "A\nQ". An
  // id may be given twice.
  std::string excerpt_body(const std::vector<std::string>& ids) {
    Json content = Json::array({Json{{"type", "paragraph"},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", "A"}}})}}});
    for (const auto& id : ids)
      content.push_back({{"type", "linkedExcerpt"}, {"attrs", {{"excerptId", id}, {"quotedText", "Q"}}}});
    return Json{{"type", "doc"}, {"content", content}}.dump();
  }
};

TEST_F(AuthoredNotes, NewNoteIsAnEmptyFirstRevisionWithNoLineOrChunk) {
  auto made = authored_note_create(*db_);
  ASSERT_TRUE(made) << made.error().message();
  const Json& n = *made;
  EXPECT_EQ(n["title"], "Untitled note");
  EXPECT_EQ(n["revision"], 1);
  EXPECT_EQ(n["formatVersion"], 2);
  EXPECT_EQ(n["markdown"], "");
  EXPECT_EQ(n["plainText"], "");
  // The stored text has its keys in sorted order, so content stands before type.
  EXPECT_EQ(n["bodyJson"], R"({"content":[{"type":"paragraph"}],"type":"doc"})");
  std::string id = n["docId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id='" + id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='" + id + "'"), 0);
  EXPECT_EQ(text("SELECT source_id||'/'||modality||'/'||status FROM documents WHERE id='" + id + "'"),
            "authored/text/ready");
  auto got = authored_note_get(*db_, id);
  ASSERT_TRUE(got);
  // Loading gives exactly what creating returned, field for field, including the revision and
  // times.
  EXPECT_EQ(*got, n);
}

// Follows one note through three saves: a first body, the same body again with a blank title, and
// a body that leaves nothing to index.
TEST_F(AuthoredNotes, SaveStoresSortedBodyOneHumanLineAndOneChunk) {
  std::string id = create();
  // Keys out of order and a repeated key: the last value is kept, as the
  // loader reads a stored body.
  Json saved = save(id, "  Plan \u00a0", R"({"content":[{"type":"paragraph","content":[{"text":"A","type":"text"}]},)"
                                         R"({"type":"heading","type":"paragraph","content":[{"type":"text","text":"B"}]}],"type":"doc"})");
  // Trimming takes the no-break space U+00A0 as well as ordinary blanks.
  EXPECT_EQ(saved["title"], "Plan");
  // Creating the note made revision 1, so the first save is 2 and the next one 3, even though that
  // body is unchanged.
  EXPECT_EQ(saved["revision"], 2);
  EXPECT_EQ(saved["plainText"], "A\nB");
  // The second block came in with type heading and then type paragraph. The later value wins, and
  // the keys are written back sorted.
  EXPECT_EQ(saved["bodyJson"],
            R"({"content":[{"content":[{"text":"A","type":"text"}],"type":"paragraph"},)"
            R"({"content":[{"text":"B","type":"text"}],"type":"paragraph"}],"type":"doc"})");
  // The whole note is a single line with ord 0, its blocks joined by a newline. It has no start
  // time, so the coalesce gives "-".
  EXPECT_EQ(text("SELECT group_concat(ord||'/'||text||'/'||origin||'/'||coalesce(t_start_ms,'-')) FROM segments "
                 "WHERE doc_id='" + id + "'"),
            "0/A\nB/human/-");
  int64_t saved_at = saved["savedAt"];
  EXPECT_EQ(text("SELECT group_concat(seg_lo||'/'||seg_hi||'/'||header||'/'||text) FROM chunks WHERE doc_id='" +
                 id + "'"),
            "0/0/Plan · " + store::format_local_date(saved_at) + " · Authored/A\nB");
  EXPECT_EQ(text("SELECT v FROM meta WHERE k='chunk_count'"), "1");
  // The saved body loads again, and saves again unchanged.
  Json again = save(id, "", saved["bodyJson"]);
  EXPECT_EQ(again["title"], "Untitled note");
  EXPECT_EQ(again["revision"], 3);
  // Two saves can fall on the same clock reading, so the time may be equal but must not go back.
  EXPECT_GE(again["savedAt"].get<int64_t>(), saved_at);
  EXPECT_EQ(again["bodyJson"], saved["bodyJson"]);

  // Only empty paragraphs: no line and no chunk remain.
  Json empty = save(id, "Plan", paragraphs({"", ""}));
  EXPECT_EQ(empty["plainText"], "");
  EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id='" + id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='" + id + "'"), 0);
  // The stored counter must follow the removal of the chunk, not only its creation.
  EXPECT_EQ(text("SELECT v FROM meta WHERE k='chunk_count'"), "0");
}

// A body of characters that show nothing on their own leaves no line and no
// chunk: a chunk of it would be embedded and come first in meaning search.
TEST_F(AuthoredNotes, ABodyThatShowsNothingHasNoLineOrChunk) {
  std::string id = create();
  // Each entry pairs a name for the failure message with a text that is not empty in bytes but
  // shows nothing.
  const std::pair<const char*, std::string> bodies[] = {
      {"zero-width spaces", "\u200b\u200b"},
      {"Hangul fillers", "\u3164\u115f\u1160\uffa0"},
      {"braille blanks", "\u2800\u2800"},
      {"a lone combining accent", "\u0301"},
      {"byte order marks and a variation selector", "\ufeff\ufe0f"},
      {"mixed spaces and invisibles", "\u2003\u200b \u3164\u00a0\u2800\u2060"},
  };
  for (const auto& [name, body] : bodies) {
    // The visible text first puts a line and a chunk in place, so the zero counts below prove that
    // the next save removed them.
    save(id, "Plan", paragraphs({"visible"}));
    ASSERT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='" + id + "'"), 1) << name;
    // The body is given twice, so the newline that joins two blocks must not count as something
    // visible either.
    save(id, "Plan", paragraphs({body, body}));
    EXPECT_EQ(count("SELECT count(*) FROM segments WHERE doc_id='" + id + "'"), 0) << name;
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='" + id + "'"), 0) << name;
    EXPECT_EQ(text("SELECT v FROM meta WHERE k='chunk_count'"), "0") << name;
  }
  // An accent on a letter shows.
  save(id, "Plan", paragraphs({"e\u0301\u200b"}));
  // The same U+0301 that showed nothing alone now sits on an e, and the zero-width space after it
  // does no harm.
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='" + id + "'"), 1);
}

TEST_F(AuthoredNotes, ALineBreakInATitleIsABlank) {
  std::string id = create();
  // The newline and the tab each become one blank, and the blanks at both ends go. Unlike other
  // control characters, these two do not cause a refusal.
  Json saved = save(id, " Plans\nfor\tMay ", paragraphs({"x"}));
  EXPECT_EQ(saved["title"], "Plans for May");
  EXPECT_EQ(text("SELECT title FROM documents WHERE id='" + id + "'"), "Plans for May");
}

TEST_F(AuthoredNotes, PlainTextOfBlocksAndQuotes) {
  struct Case {
    const char* body;
    const char* plain;
  };
  // A quote adds its quotedText as a block of its own. Nested list items give one line each, with
  // no blank lines from the nesting, whether their text is in a paragraph or directly in the item.
  // In the last case the hard break and the number 7 add nothing and the outer blanks go, which
  // leaves "ab".
  const Case cases[] = {
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"A"}]},{"type":"linkedExcerpt","attrs":{"quotedText":"Q"}}]})",
       "A\nQ"},
      {R"({"type":"doc","content":[{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"one"}]}]},{"type":"listItem","content":[{"type":"text","text":"two"}]}]},{"type":"blockquote","content":[{"type":"text","text":"q"}]}]})",
       "one\ntwo\nq"},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":" a"},{"type":"hardBreak"},{"type":"text","text":"b "},{"type":"text","text":7}]}]})",
       "ab"},
  };
  for (const auto& c : cases) {
    // The parsed body goes straight to authored_plain_text without the checks of a save, so this
    // covers the text function alone.
    auto parsed = parse_json_strict(c.body);
    ASSERT_TRUE(parsed) << c.body;
    EXPECT_EQ(authored_plain_text(*parsed), c.plain) << c.body;
  }
}

TEST_F(AuthoredNotes, EveryFailureInCheckOrderLeavesTheNoteAsItWas) {
  std::string id = create();
  std::string other = create();
  {
    auto lock = db_->lock();
    store::testing::add_source(*lock, "rec-src", "local-folder");
    add_doc(*lock, "rec", "rec-src");
  }
  // One excerpt belongs to the note under test and one to another note. Both exist, so the refusal
  // of "theirs" below can only come from its owner.
  add_excerpt("mine", id);
  add_excerpt("theirs", other);
  // The note holds a quote, a link, a line and a chunk before the failures.
  std::string body = excerpt_body({"mine"});
  Json held = Json::parse(body);
  // The link points at rec, which is why that document is added first: a link to a note that does
  // not exist would be refused.
  held["content"][0]["content"][0]["marks"] =
      Json::array({Json{{"type", "link"}, {"attrs", {{"href", "brindlemoor://note/rec"}}}}});
  save(id, "Kept", held.dump());
  // Each refused save below is compared with this text, so any table written before the failing
  // check would show.
  const std::string before = state_of(id);
  ASSERT_NE(before.find("rec"), std::string::npos);
  ASSERT_NE(before.find("mine"), std::string::npos);

  // 128 bare arrays are one level too many, as are 127 arrays inside the document object. With 126
  // the body parses, and the refusal moves on to the first content entry, which is an array and
  // not a node.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  // A document node nesting arrays: 127 levels in all parse, 128 do not.
  auto nested = [](size_t arrays) {
    return R"({"type":"doc","content":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  std::string padded = paragraphs({"x"});
  // Valid JSON padded with blanks to one byte over the cap, so nothing but its size can be
  // refused. The next case has the same size but cannot be parsed, and its message shows that the
  // size is checked first.
  std::string over = padded + std::string(kMaxAuthoredBodyBytes + 1 - padded.size(), ' ');
  // Wraps one node in a document, so the outer checks pass and the case reaches the check of that
  // node.
  auto node = [](const std::string& n) { return R"({"type":"doc","content":[)" + n + "]}"; };
  struct Case {
    std::string body;
    std::string message;
  };
  // The cases run from the outside in: size, parsing, the root, node types, marks, content, then
  // the checks against the archive. A mark without a type is reported with an empty name, hence ":
  // .". The address https:x is refused because its scheme lacks the two slashes.
  const std::vector<Case> cases = {
      {over, "This note is too large to save."},
      {std::string(kMaxAuthoredBodyBytes + 1, '{'), "This note is too large to save."},
      {"{\"type\":", "The authored note body is not valid JSON."},
      {deep, "The authored note body is not valid JSON."},
      {nested(127), "The authored note body is not valid JSON."},
      {nested(126), "The authored note body is not a document node."},
      {R"({"type":"paragraph"})", "The authored note body must start with a document node."},
      {"[]", "The authored note body must start with a document node."},
      {node("3"), "The authored note body is not a document node."},
      {node(R"({"text":"x"})"), "An authored note node has no type."},
      {node(R"({"type":"table"})"), "Unsupported authored note node: table."},
      {node(R"({"type":"text","marks":{}})"), "Authored note marks must be a list."},
      {node(R"({"type":"text","marks":[{}]})"), "Unsupported authored note mark: ."},
      {node(R"({"type":"text","marks":[{"type":"underline"}]})"), "Unsupported authored note mark: underline."},
      {node(R"({"type":"text","marks":[{"type":"link","attrs":{"href":"ftp://x"}}]})"),
       "Authored note links must use http, https, mailto, or brindlemoor."},
      {node(R"({"type":"text","marks":[{"type":"link","attrs":{"href":"https:x"}}]})"),
       "Authored note links must use http, https, mailto, or brindlemoor."},
      // Marks are checked before content.
      {node(R"({"type":"paragraph","content":{},"marks":[{"type":"x"}]})"), "Unsupported authored note mark: x."},
      {node(R"({"type":"paragraph","content":{}})"), "Authored note node content must be a list."},
      {node(R"({"type":"linkedExcerpt","attrs":{"quotedText":"Q"}})"),
       "A linked excerpt is missing its stable reference."},
      {node(R"({"type":"linkedExcerpt","attrs":{"excerptId":7}})"),
       "A linked excerpt is missing its stable reference."},
      {excerpt_body({"theirs"}), "A linked excerpt does not belong to this note."},
      {excerpt_body({"nowhere"}), "A linked excerpt does not belong to this note."},
      {link_body({"brindlemoor://note/ghost"}), "Linked note ghost does not exist."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_error(id, c.body), c.message) << c.body.substr(0, 80);
    EXPECT_EQ(state_of(id), before) << c.body.substr(0, 80);
  }
  // Quoting another note's excerpt must neither take it over nor delete it.
  EXPECT_EQ(count("SELECT count(*) FROM linked_excerpts WHERE id='theirs'"), 1);

  // A title is refused as document_rename refuses it: control characters
  // and bidirectional controls would reach headings and file names.
  for (const std::string& title : {std::string("Auth\0NUL\nsecond\u202Eline", 22), std::string("bell\a"),
                                   std::string("a\u2066b")}) {
    // The first title is built with its length, 4+1+3+1+6+3+4 = 22 bytes, because its NUL would
    // otherwise end it early. Its newline alone would have been accepted as a blank.
    auto refused = authored_note_save(*db_, id, title, paragraphs({"x"}));
    ASSERT_FALSE(refused) << title;
    EXPECT_EQ(refused.error().message(), "Titles cannot contain control or formatting characters.");
    EXPECT_EQ(state_of(id), before) << title;
  }

  // Not an authored note, or no document: NotFound, nothing written.
  auto foreign = authored_note_save(*db_, "rec", "T", paragraphs({"x"}));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(ErrorKind::NotFound));
  EXPECT_EQ(foreign.error().message(), "not found: authored note rec");
  auto missing = authored_note_save(*db_, "nope", "T", paragraphs({"x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: authored note nope");
  EXPECT_EQ(state_of(id), before);
  // Saving never creates a note, so neither id may have gained a row.
  EXPECT_EQ(count("SELECT count(*) FROM authored_notes WHERE doc_id IN ('rec','nope')"), 0);
}

TEST_F(AuthoredNotes, SizeCapIsFiveMillionBytesBeforeParsing) {
  std::string id = create();
  std::string body = paragraphs({"x"});
  // Blanks after the JSON fill the body to exactly the cap, which is still accepted; a single
  // further blank is refused. The count is in bytes of the raw text, though the note's content is
  // only "x".
  std::string exact = body + std::string(kMaxAuthoredBodyBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), 5'000'000u);
  EXPECT_EQ(save(id, "Big", exact)["plainText"], "x");
  EXPECT_EQ(save_error(id, exact + " "), "This note is too large to save.");
}

TEST_F(AuthoredNotes, ExcerptsTheBodyNoLongerQuotesArePruned) {
  std::string id = create();
  add_excerpt("e1", id);
  add_excerpt("e2", id);
  // e1 is quoted twice, which is allowed, and both rows stay. The next body names only e2, so the
  // row of e1 is deleted.
  save(id, "Q", excerpt_body({"e1", "e2", "e1"}));
  EXPECT_EQ(count("SELECT count(*) FROM linked_excerpts WHERE destination_doc_id='" + id + "'"), 2);
  Json saved = save(id, "Q", excerpt_body({"e2"}));
  // The text comes from the node's quotedText, not from the words stored with the excerpt.
  EXPECT_EQ(saved["plainText"], "A\nQ");
  EXPECT_EQ(text("SELECT group_concat(id) FROM linked_excerpts WHERE destination_doc_id='" + id + "'"), "e2");
}

TEST_F(AuthoredNotes, NoteLinksFollowTheBody) {
  std::string a = create();
  std::string b = create();
  {
    auto lock = db_->lock();
    store::testing::add_source(*lock, "rec-src", "local-folder");
    // A document with deleted_at set still has its row, so it can be linked. It is listed by its
    // title but marked as not available.
    add_doc(*lock, "binned", "rec-src", DocSpec{.title = "Binned", .deleted_at = 5});
  }
  // One row per target, whatever tail the address has; other addresses are
  // ordinary links; the note may link itself.
  save(a, "A",
       link_body({"brindlemoor://note/" + b, "brindlemoor://note/" + b + "#top", "brindlemoor://note/" + b + "?x=1",
                  "brindlemoor://note/ binned ", "brindlemoor://note/", "brindlemoor://other/zz",
                  "https://example.org/", "brindlemoor://note/" + a}));
  {
    // Eight addresses give three rows. The part after # or ? is cut off, so b counts once; the
    // blanks around binned are trimmed; an address without an id and one that is not a note
    // address give no row.
    auto lock = db_->lock();
    auto links = store::note_links_from(*lock, a);
    ASSERT_TRUE(links);
    std::vector<std::string> targets;
    for (const auto& l : *links) targets.push_back(l.to_doc_id);
    // The ids of a and b are generated, so their order is not known beforehand and both lists are
    // sorted before comparing.
    std::sort(targets.begin(), targets.end());
    std::vector<std::string> expected = {a, b, "binned"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(targets, expected);
    auto back = store::note_backlinks(*lock, "binned");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_FALSE((*back)[0].target_available);
    EXPECT_EQ((*back)[0].to_title, std::optional<std::string>("Binned"));
  }
  // A target removed from the archive stays listed until the next save,
  // which then fails and keeps the rows.
  exec("DELETE FROM documents WHERE id='binned'");
  {
    auto lock = db_->lock();
    auto back = store::note_backlinks(*lock, "binned");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    // With the document's row gone there is no title to read, yet the link row itself remains.
    EXPECT_EQ((*back)[0].to_title, std::nullopt);
  }
  EXPECT_EQ(save_error(a, link_body({"brindlemoor://note/binned"})), "Linked note binned does not exist.");
  // The three rows of the earlier save are still there, because the refused save did not clear
  // them first.
  EXPECT_EQ(count("SELECT count(*) FROM note_links WHERE from_doc_id='" + a + "'"), 3);
  // A body without note links clears the rows.
  save(a, "A", paragraphs({"plain"}));
  EXPECT_EQ(count("SELECT count(*) FROM note_links WHERE from_doc_id='" + a + "'"), 0);
}

TEST_F(AuthoredNotes, FormatOneNoteBecomesFormatTwoOnSave) {
  std::string id = create();
  // Puts the note back into the older stored form, where the body is an object with a version and
  // Markdown text instead of a document node.
  exec("UPDATE authored_notes SET format_version=1, body_json='{\"version\":1,\"markdown\":\"# Old\"}' "
       "WHERE doc_id='" + id + "'");
  auto old = authored_note_get(*db_, id);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ((*old)["markdown"], "# Old");
  // An old note is loaded through its markdown field and has no body JSON. After a save it is the
  // other way round: the markdown is empty and the body holds the text.
  EXPECT_EQ((*old)["bodyJson"], "");
  Json saved = save(id, "Old", paragraphs({"Old"}));
  EXPECT_EQ(saved["formatVersion"], 2);
  EXPECT_EQ(saved["markdown"], "");
  EXPECT_EQ(saved["plainText"], "Old");
}

}  // namespace
}  // namespace bm::library
