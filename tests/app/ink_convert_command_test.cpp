// ink_convert as the front end calls it, through a dispatcher bound like the
// program's, on a real archive: the queued job row, the notes it refuses, and
// the tier argument's accepted and refused shapes.
#include <sstream>

#include <gtest/gtest.h>

#include "shell/headless_shell.h"
#include "tests/app/program_dispatch.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

using store::testing::add_doc;
using store::testing::add_source;
using store::testing::DocSpec;
using store::testing::run_sql;

// Seeds an archive with one source and four notes (two ink, one audio, one text), then sends each
// command through a headless shell made for that call. The tests judge a call by its answer and by
// the rows it leaves in jobs, so a refusal has to show in both.
class InkConvertCommand : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    // Held until SetUp returns, so the seeding runs under one lock that is released before a test
    // calls the command.
    auto lock = db_->lock();
    add_source(*lock, "rm-src", "re-markable");
    add_doc(*lock, "ink1", "rm-src", DocSpec{.title = "Field notes", .modality = "ink"});
    // Only ink1 is given a page count here. The first test expects this 4 as the job's total,
    // while ink2 stands for a note whose length is unknown.
    run_sql(*lock, "UPDATE documents SET page_count = 4 WHERE id = 'ink1'");
    add_doc(*lock, "ink2", "rm-src", DocSpec{.title = "Sketches", .modality = "ink"});
    add_doc(*lock, "rec", "rm-src", DocSpec{.title = "Call", .modality = "audio"});
    add_doc(*lock, "txt", "rm-src", DocSpec{.title = "Memo", .modality = "text"});
  }

  // The bool tells success; the Json is then the command's answer, or its error text on failure.
  // The streams are declared before the shell so that they outlive this local pointer to it.
  std::pair<bool, Json> call(const Json& args) {
    std::istringstream in;
    std::ostringstream out;
    auto shell = std::make_shared<shell::HeadlessShell>(in, out);
    return testing::call_program_command(db_, tmp_ / "media", shell, "ink_convert", args);
  }

  // Counts rows in any state and for any note, so a stray job can't hide.
  int64_t jobs() { return count("SELECT COUNT(*) FROM jobs"); }
};

TEST_F(InkConvertCommand, QueuesOneInkJobWithoutPayload) {
  auto [ok, id] = call(Json::parse(R"({"docId":"ink1"})"));
  ASSERT_TRUE(ok) << id;
  ASSERT_TRUE(id.is_string());
  // Taken only after the command has returned, because the command works on the same db_.
  auto lock = db_->lock();
  auto st = lock->prepare(
      "SELECT kind, state, doc_id, source_id, label, total, unit, priority, payload, done FROM jobs WHERE id = ?1");
  ASSERT_TRUE(st);
  st->bind_all(id.get<std::string>());
  ASSERT_TRUE(*st->step());
  // Columns are read by position from 0 in SELECT order, so a column added in the middle of the
  // query shifts the checks below.
  EXPECT_EQ(st->col_text(0), "ink-convert");
  EXPECT_EQ(st->col_text(1), "queued");
  EXPECT_EQ(st->col_text(2), "ink1");
  EXPECT_EQ(st->col_text(3), "rm-src");
  EXPECT_EQ(st->col_text(4), "Converting Field notes");
  EXPECT_EQ(st->col_i64(5), 4);
  EXPECT_EQ(st->col_text(6), "pages");
  EXPECT_EQ(st->col_i64(7), 10);
  EXPECT_TRUE(st->col_is_null(8));
  EXPECT_EQ(st->col_i64(9), 0);
}

// An explicit null tier is accepted here just as a missing one is in the test above.
TEST_F(InkConvertCommand, UnknownPageCountQueuesWithoutTotal) {
  auto [ok, id] = call(Json::parse(R"({"docId":"ink2","tier":null})"));
  ASSERT_TRUE(ok) << id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE total IS NULL AND doc_id = 'ink2'"), 1);
}

TEST_F(InkConvertCommand, RefusesNotesThatAreNotHandwriting) {
  // The first two ids exist with the wrong modality; "nope" is never seeded, so it takes the
  // lookup failure instead.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"rec", "That note is a recording, not handwriting."},
      {"txt", "That note is a typed note, not handwriting."},
      {"nope", "not found: document nope"},
  };
  for (const auto& [doc, error] : cases) {
    SCOPED_TRACE(doc);
    Json args = Json::object();
    args["docId"] = doc;
    auto [ok, answer] = call(args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, error);
  }
  EXPECT_EQ(jobs(), 0);
}

TEST_F(InkConvertCommand, TierArgumentShapes) {
  const std::string prefix = "invalid args `tier` for command `ink_convert`: ";
  struct Case {
    const char* tier;
    std::optional<std::string> error;  // none: queued
  };
  const std::vector<Case> cases = {
      {R"("vision-only")", std::nullopt},
      {R"({"vision-only":null})", std::nullopt},
      {R"({"force-llm":null})", std::nullopt},
      {R"("Vision-Only")",
       "unknown variant `Vision-Only`, expected one of `auto`, `vendor-only`, `vision-only`, `force-llm`"},
      {R"({"vision-only":null,"auto":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"vision-only":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"fast":null})",
       "unknown variant `fast`, expected one of `auto`, `vendor-only`, `vision-only`, `force-llm`"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {R"(["auto"])", "invalid type: sequence, expected string or map"},
  };
  // Three of the cases are accepted, so three rows must exist at the end. They all name ink1,
  // which shows that repeated requests for one note each add a job.
  int64_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    Json args = Json::object();
    args["docId"] = "ink1";
    // Parsing the table text gives tier its real JSON type: 2 becomes a number and "vision-only"
    // with its quotes a string.
    args["tier"] = Json::parse(c.tier);
    auto [ok, answer] = call(args);
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(answer, prefix + *c.error);
    } else {
      EXPECT_TRUE(ok) << answer;
      ++queued;
    }
  }
  EXPECT_EQ(jobs(), queued);

  // The tier is valid here, so the error must come from the missing docId.
  auto [ok, answer] = call(Json::parse(R"({"tier":"auto"})"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(answer.get<std::string>().starts_with("invalid args `docId` for command `ink_convert`: ")) << answer;
}

}  // namespace
}  // namespace bm::app
