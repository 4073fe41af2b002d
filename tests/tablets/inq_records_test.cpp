// The inq records read what the service and the stored manifest hold (any
// member order, kept members, page address forms, strict integers, repeats)
// and write the one fixed form back, byte for byte.
#include "tablets/inq_records.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::tablets::inq {
namespace {

// Goes into both the input and the expected text. The readers take it as plain text: another test
// here reads a notebook whose type is just "t".
constexpr const char* kType = "PRD_A5_SPIRAL_BLACK_pen_0.2208.4.62.7";

// Builds a whole notebook object without lastEditedAt. The extra text is pasted in just before the
// closing brace, so it has to be empty or begin with a comma. The first "96" in the result must
// stay the page count, because the refusal cases find and replace it by that text.
std::string notebook_text(const std::string& extra = "") {
  return std::string(R"({"id":"nb1","name":"Ideas","notebookTypeId":")") + kType +
         R"(","numberOfPages":96,"createdAt":"2024-01-02","updatedAt":"2024-01-03")" + extra + "}";
}

// Takes any result type and gives "<read>" on success, so a failing assertion can print it without
// asking a good result for its error.
std::string error_of(const auto& r) { return r ? std::string("<read>") : r.error().message(); }

TEST(InqRecords, ManifestReadsAnyOrderAndWritesTheStoredFormExactly) {
  // Members shuffled, white space, an integer page address, an integral x, a
  // member the manifest does not name, kept members on every record.
  const std::string in = R"( {
    "groups": [ { "strokes": [ { "penId": "pen", "syncTimestamp": null, "pid": 1811,
                  "pageAddress": 2427721741492232,
                  "coordinates": [ { "type": "Coordinate", "timestamp": "1", "zeta": [1, {"b": null}],
                                     "pressure": 255, "y": 0.1, "x": 12, "alpha": "a" } ] } ],
                  "b": 2, "a": true, "updatedAt": "u", "_version": 3,
                  "pageAddress": "2427721741492232", "notebookId": "nb1", "id": "g1" } ],
    "extra": "dropped",
    "notebook": {"lastEditedAt": null, "coverColor": "#111213", "updatedAt": "2024-01-03",
                 "createdAt": "2024-01-02", "numberOfPages": 96, "notebookTypeId": ")" +
                         std::string(kType) + R"(", "name": "Ideas", "id": "nb1"},
    "render_version": 2, "version": 1 } )";
  auto m = deserialize_inq_manifest(in);
  ASSERT_TRUE(m) << m.error().message();
  // Shows each change the writer makes. Coordinates are floats, so 12 becomes 12.0 and 255 becomes
  // 255.0, while 0.1 stays as it is. The integer page address turns into a string. Kept members
  // follow the record's own in name order, alpha before zeta and a before b, and "extra" is gone
  // because the manifest itself keeps no unnamed members.
  const std::string want =
      std::string(R"({"version":1,"render_version":2,"notebook":{"id":"nb1","name":"Ideas","notebookTypeId":")") +
      kType +
      R"(","numberOfPages":96,"createdAt":"2024-01-02","updatedAt":"2024-01-03","lastEditedAt":null,)"
      R"("coverColor":"#111213"},"groups":[{"id":"g1","notebookId":"nb1","pageAddress":"2427721741492232",)"
      R"("_version":3,"updatedAt":"u","strokes":[{"coordinates":[{"x":12.0,"y":0.1,"pressure":255.0,)"
      R"("timestamp":"1","type":"Coordinate","alpha":"a","zeta":[1,{"b":null}]}],)"
      R"("pageAddress":"2427721741492232","pid":1811,"syncTimestamp":null,"penId":"pen"}],"a":true,"b":2}]})";
  const std::string written = serialize_inq_manifest(*m);
  EXPECT_EQ(written, want);
  auto back = deserialize_inq_manifest(written);
  ASSERT_TRUE(back) << back.error().message();
  // Reading the written bytes gives an equal record, and writing that gives the same bytes again,
  // so the stored form no longer changes after the first write.
  EXPECT_EQ(*back, *m);
  EXPECT_EQ(serialize_inq_manifest(*back), want);

  // The positional form, and the version of drawing absent.
  auto positional = deserialize_inq_manifest("[1, 0, " + notebook_text() + ", []]");
  // The array's elements are taken in member order: version, render_version, notebook, groups. A
  // notebook itself does not accept this form, as the "notebook as array" refusal shows.
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->notebook.id, "nb1");
  auto no_render = deserialize_inq_manifest(R"({"version":1,"notebook":)" + notebook_text() + R"(,"groups":[]})");
  ASSERT_TRUE(no_render) << no_render.error().message();
  EXPECT_EQ(no_render->render_version, 0u);
}

TEST(InqRecords, NotebookKeepsUnnamedMembersAfterItsOwnInNameOrder) {
  // The input has no lastEditedAt, yet the writer puts it out as null, ahead of the kept
  // coverColor.
  auto one = deserialize_inq_notebook(notebook_text(R"(,"coverColor":"#111213")"));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(json_text(inq_notebook_json(*one)),
            std::string(R"({"id":"nb1","name":"Ideas","notebookTypeId":")") + kType +
                R"(","numberOfPages":96,"createdAt":"2024-01-02","updatedAt":"2024-01-03","lastEditedAt":null,)"
                R"("coverColor":"#111213"})");
  // The unnamed members arrive first and in the order zz, aa. They must come out last, as aa, zz,
  // with the nested value of zz unchanged.
  auto two = deserialize_inq_notebook(R"({"zz":{"k":[1,2]},"aa":1,"lastEditedAt":"2024-05","id":"nb1",)"
                                      R"("name":"n","notebookTypeId":"t","numberOfPages":1,)"
                                      R"("createdAt":"c","updatedAt":"u"})");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(json_text(inq_notebook_json(*two)),
            R"({"id":"nb1","name":"n","notebookTypeId":"t","numberOfPages":1,"createdAt":"c","updatedAt":"u",)"
            R"("lastEditedAt":"2024-05","aa":1,"zz":{"k":[1,2]}})");

  // Absent and null lastEditedAt are the same record.
  auto absent = deserialize_inq_notebook(notebook_text());
  auto null = deserialize_inq_notebook(notebook_text(R"(,"lastEditedAt":null)"));
  // Both results are dereferenced below, so the test has to stop here if either read failed.
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->last_edited_at);
}

TEST(InqRecords, RefusalsNameTheMemberOrTheFault) {
  // pid and syncTimestamp may be null but may not be left out, unlike lastEditedAt. This stroke is
  // read at the end of the test to show that the wrapper below is good, so the refusals come from
  // the strokes put into it.
  const std::string stroke_ok =
      R"({"coordinates":[],"pageAddress":"p","pid":null,"syncTimestamp":null,"penId":"pen"})";
  // Wraps one stroke in an otherwise complete batch, inside the array that the reader expects.
  auto groups_with = [](const std::string& stroke) {
    return R"([{"id":"g","notebookId":"n","pageAddress":"p","_version":1,"updatedAt":"u","strokes":[)" + stroke +
           "]}]";
  };
  auto nb = deserialize_inq_notebook_envelope;
  struct Case {
    std::string name;
    Result<size_t> read;
    std::string want;  // the message, or its start when it ends in "..."
  };
  // Brings results of different record types down to one type so that they fit in a single table.
  // The error is passed on unchanged; the value 1 only stands for a read that succeeded.
  auto count = [](auto r) -> Result<size_t> {
    if (!r) return fail(r.error());
    return size_t{1};
  };
  // The reads run while this table is built, before the loop starts. The number's written form
  // decides, not its value: 96.0 and 1e2 are refused though both are whole, and the latter is
  // reported as 100.0. The range cases sit one past the limit: 9223372036854775808 is 2^63 for
  // i64, and 4294967296 is 2^32 for u32. A repeat of a named member is an error even when the
  // second value is null.
  std::vector<Case> cases{
      {"96.0 pages", count(deserialize_inq_notebook(notebook_text().replace(notebook_text().find("96"), 2, "96.0"))),
       "bad data: invalid type: floating point `96.0`, expected i64"},
      {"1e2 pages", count(deserialize_inq_notebook(notebook_text().replace(notebook_text().find("96"), 2, "1e2"))),
       "bad data: invalid type: floating point `100.0`, expected i64"},
      {"pages past i64", count(deserialize_inq_notebook(
                             notebook_text().replace(notebook_text().find("96"), 2, "9223372036854775808"))),
       "bad data: invalid value: integer `9223372036854775808`, expected i64"},
      {"no items", count(nb(R"({"lastKey":"k"})")), "bad data: missing field `items`"},
      {"notebook as array", count(deserialize_inq_notebook(R"(["nb1"])")),
       "bad data: invalid type: sequence, expected struct Notebook"},
      {"no pid", count(deserialize_inq_stroke_groups(groups_with(
                     R"({"coordinates":[],"pageAddress":"p","syncTimestamp":null,"penId":"pen"})"))),
       "bad data: missing field `pid`"},
      {"no syncTimestamp", count(deserialize_inq_stroke_groups(
                               groups_with(R"({"coordinates":[],"pageAddress":"p","pid":null,"penId":"pen"})"))),
       "bad data: missing field `syncTimestamp`"},
      {"groups not an array", count(deserialize_inq_stroke_groups("{}")),
       "bad data: invalid type: map, expected a sequence"},
      {"repeated own member", count(deserialize_inq_notebook(notebook_text(R"(,"id":"nb2")"))),
       "bad data: duplicate field `id`"},
      {"repeated coordinate member",
       count(deserialize_inq_stroke_groups(groups_with(
           R"({"coordinates":[{"x":1,"y":2,"pressure":3,"timestamp":"t","type":"Coordinate","y":4}],)"
           R"("pageAddress":"p","pid":null,"syncTimestamp":null,"penId":"pen"})"))),
       "bad data: duplicate field `y`"},
      {"repeated envelope member", count(nb(R"({"items":[],"lastKey":"a","lastKey":null})")),
       "bad data: duplicate field `lastKey`"},
      {"junk after the manifest",
       count(deserialize_inq_manifest(R"({"version":1,"notebook":)" + notebook_text() + R"(,"groups":[]} x)")),
       "bad data: parse error at line 1..."},
      {"manifest version past u32",
       count(deserialize_inq_manifest(R"({"version":4294967296,"notebook":)" + notebook_text() + R"(,"groups":[]})")),
       "bad data: invalid value: integer `4294967296`, expected u32"},
      {"negative render version",
       count(deserialize_inq_manifest(R"({"version":1,"render_version":-1,"notebook":)" + notebook_text() +
                                      R"(,"groups":[]})")),
       "bad data: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read);
    EXPECT_EQ(c.read.error().kind(), ErrorKind::Json);
    // Cuts off the three dots and compares only the start, so the rest of the parser's message,
    // such as the column, is left open.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(c.read.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << c.read.error().message();
    } else {
      EXPECT_EQ(c.read.error().message(), c.want);
    }
  }

  // Repeats of members a record does not name keep the last value, at any depth.
  auto repeats = deserialize_inq_stroke_groups(groups_with(
      R"({"coordinates":[{"x":1,"y":2,"pressure":3,"timestamp":"t","type":"Coordinate","k":1,"k":2,)"
      R"("nested":{"x":1,"x":5}}],"pageAddress":"p","pid":null,"syncTimestamp":null,"penId":"pen","q":0,"q":1})"));
  ASSERT_TRUE(repeats) << repeats.error().message();
  const Coordinate& c = (*repeats)[0].strokes[0].coordinates[0];
  // The last value wins for k (2) and for x inside nested (5). That inner x is part of a kept
  // value, so it stays the integer 5, while the coordinate's own x is written as 1.0.
  EXPECT_EQ(json_text(inq_coordinate_json(c)),
            R"({"x":1.0,"y":2.0,"pressure":3.0,"timestamp":"t","type":"Coordinate","k":2,"nested":{"x":5}})");
  EXPECT_EQ(json_text(inq_stroke_json((*repeats)[0].strokes[0])).find(R"("q":1)") != std::string::npos, true);
  EXPECT_TRUE(deserialize_inq_stroke_groups(groups_with(stroke_ok)));
}

TEST(InqRecords, PageAddressForms) {
  struct Case {
    const char* json;
    const char* want;  // nullptr: refused
  };
  // Strings pass through untouched, so "007" keeps its zeros and even "" is accepted. Integers
  // become their decimal digits, up to 18446744073709551615, which is 2^64 - 1. One more is
  // refused, and so are negative numbers, fractions and 2e3, although 2e3 is a whole number.
  const Case cases[] = {{"2427721741492232", "2427721741492232"},
                        {R"("2427721741492232")", "2427721741492232"},
                        {R"("")", ""},
                        {R"("007")", "007"},
                        {"0", "0"},
                        {"18446744073709551615", "18446744073709551615"},
                        {"-5", nullptr},
                        {"1.5", nullptr},
                        {"2e3", nullptr},
                        {"18446744073709551616", nullptr},
                        {"null", nullptr},
                        {"true", nullptr},
                        {"[]", nullptr},
                        {"{}", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parse_json_strict(c.json);
    // Every entry is valid JSON, also the integer past 64 bits, so a refusal has to come from the
    // address reader and not from the parser.
    ASSERT_TRUE(v);
    auto address = deserialize_inq_page_address(*v);
    if (c.want) {
      ASSERT_TRUE(address) << address.error().message();
      EXPECT_EQ(*address, c.want);
    } else {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().kind(), ErrorKind::Json);
      // text() is matched from its start and has no "bad data: " in front, unlike the message()
      // strings the refusal cases compare.
      EXPECT_TRUE(address.error().text().starts_with("invalid page address")) << address.error().text();
    }
  }
  // Inside a stroke batch, the integer and the string give the same record.
  auto group = [](const std::string& address) {
    return deserialize_inq_stroke_group_envelope(R"({"items":[{"id":"g","notebookId":"n","pageAddress":)" + address +
                                                 R"(,"_version":0,"updatedAt":"u","strokes":[]}]})");
  };
  auto a = group("2427721741492232");
  auto b = group(R"("2427721741492232")");
  ASSERT_TRUE(a && b);
  // Both forms end up as the same string in the record, so nothing remembers which one was read.
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->last_key);
  auto bad = group("-5");
  ASSERT_FALSE(bad);
  // The address error comes through the envelope and group readers with its own wording still at
  // the start.
  EXPECT_TRUE(bad.error().text().starts_with("invalid page address"));
}

TEST(InqRecords, EnvelopeLastKeyAndNestingLimit) {
  auto absent = deserialize_inq_notebook_envelope(R"({"items":[]})");
  // The envelope does not keep "count": this record is expected to equal the one read without it.
  auto null = deserialize_inq_notebook_envelope(R"({"items":[],"lastKey":null,"count":3})");
  // The positional form of the envelope: the items first, then lastKey.
  auto more = deserialize_inq_notebook_envelope(R"([[)" + notebook_text() + R"(],"k2"])");
  ASSERT_TRUE(absent && null && more) << error_of(more);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->last_key);
  EXPECT_EQ(more->last_key, "k2");
  ASSERT_EQ(more->items.size(), 1u);
  EXPECT_EQ(more->items[0].number_of_pages, 96);

  // 127 levels in all read (a kept member of the notebook holds 126 of them);
  // 128 are refused by the reader, before any record exists.
  auto nested = [](int depth) { return notebook_text(R"(,"deep":)" + std::string(depth, '[') + std::string(depth, ']')); };
  // The notebook's own braces add one level, so 126 arrays make 127 levels and still read, while
  // 127 arrays make 128.
  auto ok = deserialize_inq_notebook(nested(126));
  ASSERT_TRUE(ok) << ok.error().message();
  auto deep = deserialize_inq_notebook(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "bad data: recursion limit exceeded");
}

}  // namespace
}  // namespace bm::tablets::inq
