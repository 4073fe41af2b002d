// Rules travel as JSON (objects or arrays, kinds and formats in every
// accepted form, required keys named when missing), map from their rows
// forgivingly, and a save never moves what the runs own.
#include "export/export_rule.h"

#include "tests/export/export_fixture.h"

namespace bm::export_ {
namespace {

using testing::ExportArchive;

// Smallest object the reader accepts: the keys that may be absent (`fileFolderId`, `fileTag`,
// `pausedReason`, `lastRunAt`, `lastSweepAt`) are left out. Each call parses a new value, so a
// test can change its copy freely.
Json rule_json() {
  return Json::parse(R"({"id":"r1","kind":"export","name":"N","scope":{"tag":"t"},
    "destDir":"/x","nameTemplate":"{title}","formats":[{"format":"srt"}],
    "removeOnLeave":false,"backfilled":false,"paused":false,"writtenCount":0,
    "skippedCount":0,"createdAt":0,"updatedAt":0})");
}

TEST(ExportRuleJson, ReadsAndWritesEveryForm) {
  auto r = export_rule_from_json(rule_json());
  ASSERT_TRUE(r) << r.error().message();
  // Only `format` was given, so the switches take their defaults: timestamps and speakers on,
  // geometry off.
  EXPECT_EQ(r->formats, (std::vector<FormatSpec>{{ExportFormat::Srt, true, true, false}}));
  EXPECT_EQ(r->scope, (Scope{std::nullopt, std::nullopt, "t"}));
  // Compared as text, so key order counts too. Keys absent from the input come out as explicit
  // nulls, and the format's defaults are spelled out.
  EXPECT_EQ(json_text(export_rule_to_json(*r)),
            R"({"id":"r1","kind":"export","name":"N","scope":{"folderId":null,"sourceId":null,"tag":"t"},)"
            R"("destDir":"/x","nameTemplate":"{title}","formats":[{"format":"srt","timestamps":true,)"
            R"("speakers":true,"geometry":false}],"fileFolderId":null,"fileTag":null,)"
            R"("removeOnLeave":false,"backfilled":false,"paused":false,"pausedReason":null,)"
            R"("lastRunAt":null,"lastSweepAt":null,"writtenCount":0,"skippedCount":0,)"
            R"("createdAt":0,"updatedAt":0})");
  // The written form reads back as the same rule, and so does the array form.
  EXPECT_EQ(export_rule_from_json(export_rule_to_json(*r)).value(), *r);
  // The array form is positional. Copying the written object's values in iteration order works
  // only while the writer emits its 19 keys in the order the reader expects; moving a key on one
  // side alone breaks this check.
  Json as_array = Json::array();
  Json written = export_rule_to_json(*r);
  for (const auto& v : written) as_array.push_back(v);
  EXPECT_EQ(export_rule_from_json(as_array).value(), *r);

  Json v = rule_json();
  // A variant may also be a one-key object with a null value. The scope array goes by position:
  // folder, source, tag.
  v["kind"] = Json::parse(R"({"file":null})");
  v["scope"] = Json::parse(R"(["f", null, "t"])");
  // Format arrays run format, timestamps, speakers, geometry. A short one takes defaults for the
  // rest, so `["vtt"]` reads as true, true, false.
  v["formats"] = Json::parse(R"([["vtt"], [{"json":null}, false, false, true], "markdown"])");
  // Replaces the bare "markdown" string before the rule is read, so the third entry tested is an
  // object that sets geometry and leaves the other switches at their defaults.
  v["formats"][2] = Json::parse(R"({"format":"text","geometry":true})");
  auto more = export_rule_from_json(v);
  ASSERT_TRUE(more) << more.error().message();
  EXPECT_EQ(more->kind, ExportRuleKind::File);
  EXPECT_EQ(more->scope.folder_id, "f");
  EXPECT_EQ(more->formats, (std::vector<FormatSpec>{{ExportFormat::Vtt, true, true, false},
                                                    {ExportFormat::Json, false, false, true},
                                                    {ExportFormat::Text, true, true, true}}));
}

TEST(ExportRuleJson, Refusals) {
  struct Case {
    std::function<void(Json&)> change;
    const char* message;
  } cases[] = {
      {[](Json& v) { v.erase("writtenCount"); }, "bad data: missing field `writtenCount`"},
      {[](Json& v) { v["kind"] = "File"; },
       "bad data: unknown variant `File`, expected one of `export`, `file`"},
      {[](Json& v) { v["formats"] = Json::parse(R"([{"format":"pdf"}])"); },
       "bad data: unknown variant `pdf`, expected one of `markdown`, `text`, `json`, `srt`, `vtt`"},
      {[](Json& v) { v["formats"] = Json::parse(R"([{"timestamps":true}])"); },
       "bad data: missing field `format`"},
      {[](Json& v) { v = Json::array({1, 2}); },
       "bad data: invalid length 2, expected struct ExportRule with 19 elements"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's damage from causing the next one's message.
    Json v = rule_json();
    c.change(v);
    auto r = export_rule_from_json(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Unknown keys are ignored; optional keys may be null or absent.
  Json v = rule_json();
  v["colour"] = "red";
  // The base rule has a `destDir`, so this covers null; the keys it lacks cover absence.
  v["destDir"] = nullptr;
  EXPECT_TRUE(export_rule_from_json(v));
  // Stored text: white space around the array is fine, trailing text is not.
  EXPECT_TRUE(parse_format_specs(" [ {\"format\":\"srt\"} ] \n"));
  EXPECT_FALSE(parse_format_specs("[] x"));
}

class ExportRuleStore : public ExportArchive {};

TEST_F(ExportRuleStore, RowsReadForgivinglyAndSavesKeepRunFields) {
  // Row 'a' holds values the JSON reader would refuse: 'File' falls back to Export and unreadable
  // formats become an empty list.
  sql("INSERT INTO export_rules (id, kind, formats, created_at, updated_at) VALUES "
      "('a', 'File', 'nonsense', 5, 5), ('b', 'file', '[{\"format\":\"srt\"}]', 6, 6)");
  {
    auto lock = db_->lock();
    auto rules = load_export_rules(*lock);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0].kind, ExportRuleKind::Export);
    EXPECT_TRUE((*rules)[0].formats.empty());
    EXPECT_EQ((*rules)[1].kind, ExportRuleKind::File);
    EXPECT_EQ((*rules)[1].formats, (std::vector<FormatSpec>{{ExportFormat::Srt, true, true, false}}));
    EXPECT_EQ(export_rule_by_id(*lock, "zz").error().message(), "not found: export rule zz");
  }
  sql("UPDATE export_rules SET last_run_at=7, last_sweep_at=8, written_count=9, skipped_count=10 "
      "WHERE id='b'");
  // Every run-owned value differs from the stored one (222 against 7, 333 against 9, unset against
  // 8), so each check below shows which side won.
  ExportRule incoming;
  incoming.id = "b";
  incoming.kind = ExportRuleKind::Export;
  incoming.name = "renamed";
  incoming.created_at = 111;
  incoming.last_run_at = 222;
  incoming.written_count = 333;
  auto lock = db_->lock();
  ASSERT_TRUE(upsert_export_rule(*lock, incoming));
  auto stored = export_rule_by_id(*lock, "b").value();
  EXPECT_EQ(stored.name, "renamed");
  EXPECT_EQ(stored.kind, ExportRuleKind::Export);
  EXPECT_EQ(stored.created_at, 6);
  EXPECT_EQ(stored.last_run_at, 7);
  EXPECT_EQ(stored.last_sweep_at, 8);
  EXPECT_EQ(stored.written_count, 9);
  EXPECT_EQ(stored.skipped_count, 10);
  // The row started at 6, and this bound in milliseconds falls in 2020, so only a save that stamps
  // the current time passes.
  EXPECT_GT(stored.updated_at, 1'600'000'000'000);
  // A column of the wrong class fails the whole read.
  store::testing::exec_or_throw(*lock, "UPDATE export_rules SET written_count='x' WHERE id='a'");
  // Row 'b' is still readable, yet the load returns an error, not a partial list.
  EXPECT_EQ(load_export_rules(*lock).error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace bm::export_
