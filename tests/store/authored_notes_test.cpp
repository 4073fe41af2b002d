/*
 * Tests two operations on authored notes: checking a parsed body against the allowed nodes, marks
 * and links, and loading a stored note by its id. The validation tests pass JSON straight to the
 * validator, while the loading tests first write rows into a fresh archive through a shared
 * fixture and then read them back. Expected messages are compared in full, so rewording an error
 * breaks these tests. Two failures are told apart by kind as well: a note that does not exist, and
 * a database that cannot deliver one.
 */
#include "store/authored_notes.h"

#include <string>

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_source;
using testing::DocSpec;
using testing::run_sql;

// Returns the validator's message, or an empty string when the body is accepted. Text that does
// not parse returns a message no case expects, so a typo in a test body fails the case instead of
// passing as valid.
std::string validation_error(const std::string& body_text) {
  auto body = parse_json_strict(body_text);
  if (!body) return "unparsable test body: " + body_text;
  auto ok = validate_authored_body(*body);
  if (ok) return "";
  // A non-fatal check, so a wrong kind is reported and the message is still compared by the
  // caller.
  EXPECT_EQ(ok.error().kind(), ErrorKind::Msg) << body_text;
  return ok.error().message();
}

TEST(AuthoredBody, ValidationMessages) {
  const std::string links = "Authored note links must use http, https, mailto, or brindlemoor.";
  // Applies to the root alone. A non-object or an untyped object there gets this message, while
  // the same thing as a child, such as 7 or {"text":"x"}, gets a message of its own. A doc nested
  // inside a doc is accepted.
  const std::string not_doc = "The authored note body must start with a document node.";
  struct Case {
    const char* body;
    std::string error;  // empty: valid
  } cases[] = {
      {R"({"type":"doc"})", ""},
      {R"({"type":"doc","content":[]})", ""},
      {R"({"type":"doc","attrs":{"x":1},"content":[{"type":"paragraph","content":[{"type":"text","text":"hi","marks":[{"type":"bold"},{"type":"italic"},{"type":"machineWritten"}]}]},{"type":"doc"}]})", ""},
      {R"({"type":"paragraph"})", not_doc},
      {R"([{"type":"doc"}])", not_doc},
      {R"({"content":[]})", not_doc},
      {R"({"type":"doc","content":[7]})", "The authored note body is not a document node."},
      {R"({"type":"doc","content":[{"text":"x"}]})", "An authored note node has no type."},
      {R"({"type":"doc","content":[{"type":3}]})", "An authored note node has no type."},
      {R"({"type":"doc","content":[{"type":"image"}]})", "Unsupported authored note node: image."},
      {R"({"type":"doc","marks":{}})", "Authored note marks must be a list."},
      {R"({"type":"doc","marks":[{}]})", "Unsupported authored note mark: ."},
      {R"({"type":"doc","marks":["bold"]})", "Unsupported authored note mark: ."},
      {R"({"type":"doc","marks":[{"type":"underline"}]})", "Unsupported authored note mark: underline."},
      {R"({"type":"doc","content":{}})", "Authored note node content must be a list."},
      // Link addresses: four prefixes, byte for byte.
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":"mailto:"}}]})", ""},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":"https://example.org"}}]})", ""},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":"http://example.org"}}]})", ""},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":"brindlemoor://note/abc"}}]})", ""},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":"HTTPS://example.org"}}]})", links},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":"javascript:alert"}}]})", links},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":" https://x"}}]})", links},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{"href":5}}]})", links},
      {R"({"type":"doc","marks":[{"type":"link","attrs":{}}]})", links},
      {R"({"type":"doc","marks":[{"type":"link"}]})", links},
      // A bad mark is found before a bad child of the same node.
      {R"({"type":"doc","content":[{"type":"paragraph","marks":[{"type":"strike"}],"content":[{"type":"image"}]}]})",
       "Unsupported authored note mark: strike."},
      // Depth first: the first child's subtree before the second child.
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"video"}]},{"type":"audio"}]})",
       "Unsupported authored note node: video."},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.body), c.error) << c.body;
}

// The only fault sits in the innermost node, so the expected message proves that the walk reached
// the bottom; one that gave up early would accept the body and fail the test.
TEST(AuthoredBody, DeepValueIsWalkedWithoutRecursion) {
  // Far deeper than any stored body can be; a recursive walk would overflow.
  Json node = Json::parse(R"({"type":"text","marks":[{"type":"underline"}]})");
  for (int i = 0; i < 200000; ++i) {
    Json parent = Json::object();
    parent["type"] = "paragraph";
    parent["content"] = Json::array();
    // The chain is built from the inside out, each pass wrapping it in one object and one array.
    // Moving keeps a pass cheap; copying would duplicate the whole chain built so far every time.
    parent["content"].push_back(std::move(node));
    node = std::move(parent);
  }
  Json root = Json::object();
  root["type"] = "doc";
  root["content"] = Json::array();
  root["content"].push_back(std::move(node));
  auto ok = validate_authored_body(root);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "Unsupported authored note mark: underline.");
}

// Gives each test an archive that already holds the "authored" source, under which put files its
// documents. put and load each take the database lock themselves, so a test that locks directly
// does so in an inner block that ends before the next load.
class AuthoredNotes : public testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "authored", "authored");
  }
  // A note with the given stored format and body.
  void put(const std::string& id, int64_t format, const std::string& body, bool trashed = false) {
    auto lock = db_->lock();
    DocSpec spec{.title = "Title " + id, .modality = "text"};
    if (trashed) spec.deleted_at = 9;
    add_doc(*lock, id, "authored", spec);
    // Plain text, revision 4 and save time 1234 are fixed here, and the tests that compare whole
    // notes repeat these values.
    run_sql(*lock,
            "INSERT INTO authored_notes (doc_id, format_version, body_json, plain_text, revision, "
            "saved_at) VALUES (?1, ?2, ?3, 'plain', 4, 1234)",
            id, format, body);
  }
  Result<AuthoredNote> load(const std::string& id) {
    auto lock = db_->lock();
    return load_authored_note(*lock, id);
  }
  // Drops the error kind and gives an empty string on success; tests that care about the kind call
  // load instead.
  std::string load_error(const std::string& id) {
    auto note = load(id);
    return note ? "" : note.error().message();
  }
};

TEST_F(AuthoredNotes, FormatOneBodies) {
  const std::string damaged = "This authored note is damaged and was not overwritten.";
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"version":1,"markdown":"# Hi"})", ""},
      {R"( [1, "# Hi"] )", ""},
      {R"({"markdown":"# Hi","version":1,"title":"extra"})", ""},
      {R"({"version":2,"markdown":"# Hi"})",
       "This authored note has inconsistent format metadata and was not overwritten."},
      {R"({"version":"1","markdown":"# Hi"})", damaged},
      {R"({"version":1})", damaged},
      {R"({"version":1,"markdown":5})", damaged},
      {R"({"version":1,"version":1,"markdown":"# Hi"})", damaged},
      {R"({"version":1,"markdown":"# Hi"} x)", damaged},
      {R"([1, "# Hi", 3])", damaged},
      {"# Hi", damaged},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Ids follow the order of the table, so the first case becomes v1-0. The check after the loop
    // loads that id and relies on the first case staying a valid "# Hi" body.
    std::string id = "v1-" + std::to_string(n++);
    put(id, 1, c.body);
    EXPECT_EQ(load_error(id), c.error) << c.body;
  }
  auto note = load("v1-0");
  ASSERT_TRUE(note);
  // A format 1 note fills markdown and leaves body_json empty; format 2 does the reverse.
  EXPECT_EQ(*note, (AuthoredNote{"v1-0", "Title v1-0", 1, "# Hi", "", "plain", 4, 1234}));
}

TEST_F(AuthoredNotes, FormatTwoBodiesAndUnknownFormats) {
  // The trailing spaces matter: they would be lost if the loader parsed the body and wrote it out
  // again.
  const std::string body = R"({"type":"doc","content":[{"type":"paragraph"}]}  )";
  put("ok", 2, body);
  auto note = load("ok");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(note->body_json, body) << "stored text unchanged";
  EXPECT_EQ(note->markdown, "");

  put("comma", 2, R"({"type":"doc"},)");
  EXPECT_EQ(load_error("comma"), "This authored note is damaged and was not overwritten.");
  // Well-formed JSON with a forbidden link, so the validator's own message comes through rather
  // than the general one for damage.
  put("script", 2,
      R"({"type":"doc","content":[{"type":"text","marks":[{"type":"link","attrs":{"href":"javascript:x"}}]}]})");
  EXPECT_EQ(load_error("script"), "Authored note links must use http, https, mailto, or brindlemoor.");
  put("para", 2, R"({"type":"paragraph"})");
  EXPECT_EQ(load_error("para"), "The authored note body must start with a document node.");
  // The body would be valid as format 2, so only the format number can cause this error.
  put("v3", 3, R"({"type":"doc"})");
  EXPECT_EQ(load_error("v3"), "This note uses unsupported authored format version 3.");
}

// Builds a chain of `nodes` nested nodes; the innermost has an empty content
// list when `closing_list`, adding one more level.
std::string nested_body(int nodes, bool closing_list) {
  // Every node but the innermost opens an object and a list, so n nodes give 2n - 1 levels. With 2
  // nodes and no closing list the result is {"type":"doc","content":[{"type":"paragraph"}]}, which
  // is 3 levels.
  std::string open, close;
  for (int i = 0; i < nodes; ++i) {
    open += i == 0 ? R"({"type":"doc")" : R"({"type":"paragraph")";
    if (i + 1 < nodes) {
      open += R"(,"content":[)";
      // Each outer node adds the same closing pair, so the order of prepending does not matter.
      close = "]}" + close;
    } else {
      open += closing_list ? R"(,"content":[]})" : "}";
    }
  }
  return open + close;
}

TEST_F(AuthoredNotes, NestingLimitOf127Levels) {
  put("deep127", 2, nested_body(64, false));  // 127 levels of objects and arrays
  // The same 64 nodes plus the innermost empty list: 64 objects and 64 arrays, one level past the
  // limit.
  put("deep128", 2, nested_body(64, true));
  // The wrapping object makes 129 levels. Extra keys are otherwise accepted in format 1, so the
  // nesting alone causes the refusal.
  put("deep-v1", 1, R"({"version":1,"markdown":"x","extra":)" + nested_body(64, true) + "}");
  // Balanced brackets, yet the expected error is damage and not the message about a document node,
  // so the text is refused before its root is examined.
  put("very-deep", 2, std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(load_error("deep127"), "");
  const std::string damaged = "This authored note is damaged and was not overwritten.";
  EXPECT_EQ(load_error("deep128"), damaged);
  EXPECT_EQ(load_error("deep-v1"), damaged);
  EXPECT_EQ(load_error("very-deep"), damaged);
}

TEST_F(AuthoredNotes, MissingTrashedAndJsonForm) {
  auto missing = load("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: authored note nope");

  put("gone", 1, R"({"version":1,"markdown":"m"})", /*trashed=*/true);
  auto note = load("gone");
  ASSERT_TRUE(note) << "a note in the Trash still loads";
  // Compared as text, so the order of the keys is checked too, as is the empty bodyJson being
  // written rather than left out.
  EXPECT_EQ(json_text(serialize_authored_note(*note)),
            R"({"docId":"gone","title":"Title gone","formatVersion":1,"markdown":"m","bodyJson":"",)"
            R"("plainText":"plain","revision":4,"savedAt":1234})");

}

// Only a missing row is NotFound: a row that cannot be read or a query that
// cannot run stays the database's error, so callers do not offer to make a
// note that exists.
TEST_F(AuthoredNotes, DatabaseFailuresStayDatabaseErrors) {
  put("kept", 1, R"({"version":1,"markdown":"m"})");
  {
    auto lock = db_->lock();
    // The row still exists, but its revision is now text where a number is expected, so reading it
    // must fail without being reported as missing.
    run_sql(*lock, "UPDATE authored_notes SET revision = 'four' WHERE doc_id = 'kept'");
  }
  auto unreadable = load("kept");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Db) << unreadable.error().message();

  {
    auto lock = db_->lock();
    // This has to come last, since it removes the row used above. Now the query itself cannot run.
    run_sql(*lock, "DROP TABLE authored_notes");
  }
  auto no_table = load("kept");
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind(), ErrorKind::Db) << no_table.error().message();
}

}  // namespace
}  // namespace bm::store
