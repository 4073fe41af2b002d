// The export view's commands on a real archive and real folders: every
// refusal of a rule save with its text and nothing stored, the destination
// change that empties the ledger, pause and delete, scope counts, runs on
// demand, recipients, the one-off export and the one-note preview.
#include "export/export_commands.h"

#include "export/export_ledger.h"
#include "export/rule_scope.h"
#include "tests/export/export_fixture.h"
#include "jobs/queue.h"
#include "store/settings_store.h"

namespace bm::export_ {
namespace {

using testing::ExportArchive;
using testing::files_below;
using testing::kJan5;
using testing::read_file;
using testing::write_text;
namespace fs = std::filesystem;

// Builds rules and requests in memory, hands them to the export commands with the archive's
// database, and checks the outcome in up to three places: the returned value or error text, the
// rows left in the archive, and the files on disk. The archive and its helpers come from the base
// fixture, and out_ is the destination folder the tests share. States that no command produces
// here, such as a note still processing or damaged JSON, are written straight into the tables with
// SQL.
class ExportCommands : public ExportArchive {
 protected:
  void SetUp() override {
    ExportArchive::SetUp();
    out_ = out_dir();
  }
  fs::path out_;
};

TEST_F(ExportCommands, SaveRefusesWithItsTextsAndStoresNothing) {
  // This path exists but is a file, so it serves as a destination that is not a folder. At the end
  // it must also be the only thing in out_, which shows that no refused save left anything there.
  fs::path file = out_ / "plain.txt";
  write_text(file, "x");
  struct Case {
    std::function<void(ExportRule&)> change;
    std::string message;
  } cases[] = {
      {[](ExportRule& r) { r.scope = {}; },
       "Choose a folder, a source or a tag for this rule to be about."},
      {[](ExportRule& r) { r.dest_dir = ""; }, "Choose a folder on disk to write the files into."},
      {[](ExportRule& r) { r.dest_dir.reset(); }, "Choose a folder on disk to write the files into."},
      {[](ExportRule& r) { r.formats.clear(); }, "Choose at least one format to write."},
      {[](ExportRule& r) { r.name_template = "./.."; },
       "That name template does not produce a file name."},
      {[](ExportRule& r) { r.name_template = "..."; },
       "That name template does not produce a file name."},
      {[&](ExportRule& r) { r.dest_dir = file.string(); },
       "not found: no such folder: " + file.string()},
      {[](ExportRule& r) { r.dest_dir = "relative/out"; }, "not found: no such folder: relative/out"},
      {[](ExportRule& r) { r.kind = ExportRuleKind::File; r.file_tag = ""; },
       "Choose a folder to file into, a tag to add, or both."},
  };
  // Each case starts from a fresh rule that would be accepted and changes only what it is about,
  // so the message can come from nothing else.
  for (const auto& c : cases) {
    ExportRule r = rule_for_tag("t", out_);
    c.change(r);
    auto saved = save_export_rule(*db_, r);
    ASSERT_FALSE(saved) << c.message;
    EXPECT_EQ(saved.error().message(), c.message);
  }
  EXPECT_EQ(count("SELECT count(*) FROM export_rules"), 0);
  EXPECT_TRUE(files_below(out_) == std::vector<std::string>{"plain.txt"});

  // Accepted edge cases: an empty present scope part, "Untitled" itself, a
  // filing rule with an empty folder id, a blank template.
  ExportRule ok = rule_for_tag("", out_);
  // The scope's tag is present but empty, which passes; the refused case above has no scope part
  // at all.
  ok.name_template = "Untitled";
  EXPECT_TRUE(save_export_rule(*db_, ok));
  ExportRule filing;
  filing.kind = ExportRuleKind::File;
  filing.scope.source_id = "plaud";
  // An empty folder id is enough to make this a filing rule with a target, while an empty file_tag
  // on its own is refused above.
  filing.file_folder_id = "";
  EXPECT_TRUE(save_export_rule(*db_, filing));
  ExportRule blank = rule_for_tag("t", out_);
  blank.name_template = "  ";
  // Two spaces do not count as a bad template the way "..." does: the save puts the default in
  // their place and returns it.
  EXPECT_EQ(save_export_rule(*db_, blank).value().name_template, "{date} {title}");
}

TEST_F(ExportCommands, SaveKeepsCreationUnpausesSystemPausesAndEmptiesTheLedgerOnMove) {
  ExportRule r = rule_for_tag("t", out_);
  r.paused = true;
  // A pause that carries a reason is lifted by saving the rule, and the reason goes with it. The
  // pause set further down has no reason and survives the save.
  r.paused_reason = "Paused: gone";
  ExportRule stored = save_export_rule(*db_, r).value();
  // The rule was built without an id, so the save assigned one: 32 hex digits and 4 dashes make 36
  // characters.
  EXPECT_EQ(stored.id.size(), 36u);
  EXPECT_FALSE(stored.paused);
  EXPECT_FALSE(stored.paused_reason);
  // The row is only a marker to see whether a save keeps or empties the ledger; no file stands
  // behind it.
  sql("INSERT INTO export_ledger (rule_id, doc_id, format, path, content_sha256, written_at, skipped) "
      "VALUES ('" + stored.id + "', 'd', 'markdown', '/p', 'h', 1, 0)");

  // The copy carries the stored id, so saving it updates that rule instead of adding another. That
  // is why the list at the end holds one rule after three saves.
  ExportRule again = stored;
  again.paused = true;  // the user's own pause stays
  // A creation time sent by the caller is ignored for a rule that exists; the stored one is kept.
  again.created_at = 5;
  ExportRule second = save_export_rule(*db_, again).value();
  EXPECT_EQ(second.created_at, stored.created_at);
  EXPECT_TRUE(second.paused);
  EXPECT_EQ(count("SELECT count(*) FROM export_ledger"), 1);

  // Only the destination differs from the save before, so the emptied ledger can be put down to
  // the move. out_dir creates the folder first, because a missing one would be refused.
  again.dest_dir = out_dir("elsewhere").string();
  ASSERT_TRUE(save_export_rule(*db_, again));
  EXPECT_EQ(count("SELECT count(*) FROM export_ledger"), 0);
  EXPECT_TRUE(files_below(out_).empty());  // the write probe cleaned up after itself

  auto resumed = export_rule_set_paused(*db_, stored.id, false).value();
  EXPECT_EQ(resumed["paused"], false);
  EXPECT_EQ(export_rule_set_paused(*db_, "nope", true).error().message(),
            "not found: export rule nope");
  EXPECT_EQ(export_rules_list(*db_).value().size(), 1u);
}

TEST_F(ExportCommands, RunDeleteAndCount) {
  add_note("a", "A", kJan5, {});
  add_note("b", "B", kJan5, {});
  add_note("c", "C", kJan5, {});
  tag("a", "t");
  tag("b", "t");
  // All three notes come from plaud, and this one is not ready. So tag t counts 1 (a, not b) and
  // the source counts 2 (a and c).
  sql("UPDATE documents SET status='processing' WHERE id='b'");
  EXPECT_EQ(export_scope_count(*db_, Scope{std::nullopt, std::nullopt, "t"}).value(), 1);
  // An empty scope matches no note, not every note. export_scope_sql returns an empty condition
  // for it, which would narrow nothing, so the count has to treat this case separately.
  EXPECT_EQ(export_scope_count(*db_, Scope{}).value(), 0);
  // The parts are joined with AND: the source matches, the tag does not, and the result is 0.
  EXPECT_EQ(export_scope_count(*db_, Scope{std::nullopt, "plaud", "nobody"}).value(), 0);
  EXPECT_EQ(export_scope_count(*db_, Scope{std::nullopt, "plaud", std::nullopt}).value(), 2);

  ExportRule r = rule_for_tag("t", out_);
  // A blank name is accepted, and the job's label then falls back to "a rule" where the name would
  // stand.
  r.name = "   ";
  std::string id = save_export_rule(*db_, r).value().id;
  std::string job = export_rule_run(*db_, id, false).value().get<std::string>();
  // Asking again while the first job is still queued returns that job's id and adds no row, even
  // though the last argument differs.
  EXPECT_EQ(export_rule_run(*db_, id, true).value(), job);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE label='Exporting notes for a rule' AND "
                  "priority=20 AND unit='notes' AND payload='" + id + "'"),
            1);
  // Here count() reads the column's own value, not a number of rows.
  EXPECT_EQ(count("SELECT backfilled FROM export_rules"), 1);
  EXPECT_EQ(export_rule_run(*db_, "nope", false).error().message(), "not found: export rule nope");

  // A re-export job of the rule is cancelled with the rule, and so are its rows.
  sql("UPDATE jobs SET payload = payload || ':re-export'");
  sql("INSERT INTO export_ledger (rule_id, doc_id, format, path, content_sha256, written_at, skipped) "
      "VALUES ('" + id + "', 'd', 'markdown', '/p', 'h', 1, 0)");
  ASSERT_TRUE(export_rule_delete(*db_, id));
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE state='cancelled'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM export_ledger"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM export_rules"), 0);
  // Deleting a rule that is already gone succeeds, unlike running or pausing an unknown one.
  EXPECT_TRUE(export_rule_delete(*db_, id));
}

TEST_F(ExportCommands, ScopeConditionIsFixedPiecesAndValues) {
  auto c = export_scope_sql(Scope{"f'x", "s", "t"});
  // The values stand in the order folder, source, tag, which must match the order of the question
  // marks in the condition. The quote in f'x shows that a value never becomes part of the SQL
  // text.
  EXPECT_EQ(c.params, (std::vector<std::string>{"f'x", "s", "t"}));
  EXPECT_EQ(c.condition.find("f'x"), std::string::npos);
  EXPECT_TRUE(c.condition.starts_with(" AND d.id IN (SELECT fd.doc_id FROM folder_documents fd\n"));
  EXPECT_NE(c.condition.find(" AND d.source_id = ? AND d.id IN (SELECT dt.doc_id FROM document_tags"),
            std::string::npos);
  EXPECT_EQ(export_scope_sql(Scope{std::nullopt, std::nullopt, "t"}).condition,
            " AND d.id IN (SELECT dt.doc_id FROM document_tags dt WHERE dt.tag = ?)");
  EXPECT_TRUE(export_scope_sql(Scope{}).condition.empty());

  // Subfolders and trashed folders are out; equal capture times order by id.
  add_folder("f", "F");
  add_folder("g", "G");
  sql("UPDATE folders SET parent_id='f' WHERE id='g'");
  // The notes share one capture time and go in as z, y, x, so getting y before z below can only
  // come from ordering by id. x sits in the subfolder g and must not appear.
  add_note("z", "Z", kJan5, {});
  add_note("y", "Y", kJan5, {});
  add_note("x", "X", kJan5, {});
  file_into("z", "f");
  file_into("y", "f");
  file_into("x", "g");
  // add_note takes the lock itself, so the test takes it only once the notes are in place, and
  // later changes go through this lock.
  auto lock = db_->lock();
  Scope folder{"f", std::nullopt, std::nullopt};
  EXPECT_EQ(ready_scope_documents(*lock, folder, false, 0).value(), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(list_rule_candidates(*lock, "r", folder, true, 1000).value(), std::vector<std::string>{});
  // The folder's links to y and z are still there; marking the folder as trashed is enough to
  // empty the scope.
  store::testing::exec_or_throw(*lock, "UPDATE folders SET deleted_at=1 WHERE id='f'");
  EXPECT_TRUE(live_scope_documents(*lock, folder).value().empty());
}

TEST_F(ExportCommands, LedgerRecipientsSkipsDamagedValues) {
  add_note("a", "A", kJan5, {});
  add_note("b", "B", kJan5, {});
  add_note("c", "C", kJan5, {});
  sql("UPDATE documents SET processed_by='[{\"vendor\":\"openai\",\"payload\":\"audio\","
      "\"purpose\":\"transcribe\",\"at\":1},{\"vendor\":\"groq\",\"payload\":\"t\","
      "\"purpose\":\"p\",\"at\":2}]' WHERE id='a';"
      "UPDATE documents SET processed_by='not json', deleted_at=5 WHERE id='b';"
      "UPDATE documents SET processed_by='[{\"vendor\":\"anthropic\",\"payload\":\"t\","
      "\"purpose\":\"p\",\"at\":2}]', deleted_at=5 WHERE id='c'");
  // Note a gives openai and groq, and c gives anthropic although it is in the trash. The
  // unreadable value of b is passed over without failing the call. The names come back sorted, not
  // in the order they were stored.
  EXPECT_EQ(ledger_recipients(*db_).value(), Json::parse(R"(["anthropic","groq","openai"])"));
}

TEST_F(ExportCommands, OneOffExport) {
  add_note("m", "Meeting", kJan5, {{0, 1000, {}, "um hello"}});
  add_note("u", "Untimed", kJan5, {{{}, {}, {}, "text"}});
  write_text(out_ / "2026-01-05 Meeting.md", "mine");
  write_text(out_ / "2026-01-05 Meeting (2).md", "mine too");
  // What an export killed mid-write leaves goes; the user's look-alike stays.
  const std::string left = ".brindlemoor-0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  write_text(out_ / left, "half a note");
  write_text(out_ / ".brindlemoor-notes.tmp", "mine three");
  // The request names m twice and gets two files. The plain name and (2) are taken by the user's
  // files, so the copies become (3) and (4), and the paths come back in the order of the request.
  OneOffExport req{{"m", "m", "u"}, ExportFormat::Markdown, out_.string(), {}, {}, {}};
  auto paths = export_documents(*db_, req);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_FALSE(fs::exists(out_ / left));
  EXPECT_EQ(read_file(out_ / ".brindlemoor-notes.tmp"), "mine three");
  EXPECT_EQ(*paths, Json::array({(out_ / "2026-01-05 Meeting (3).md").string(),
                                 (out_ / "2026-01-05 Meeting (4).md").string(),
                                 (out_ / "2026-01-05 Untimed.md").string()}));
  EXPECT_EQ(read_file(out_ / "2026-01-05 Meeting.md"), "mine");
  EXPECT_NE(read_file(out_ / "2026-01-05 Meeting (3).md").find("[0:00] um hello"), std::string::npos);

  // Subtitles: untimed notes are skipped; when none is left, the count and format are named.
  fs::path subs = out_dir("subs");
  OneOffExport srt{{"u", "m", "u"}, ExportFormat::Srt, subs.string(), {}, {}, {}};
  EXPECT_EQ(export_documents(*db_, srt).value().size(), 1u);
  // The count in the message is the number of ids asked for, repeats included: u three times makes
  // 3.
  OneOffExport none{{"u", "u", "u"}, ExportFormat::Vtt, subs.string(), {}, {}, {}};
  EXPECT_EQ(export_documents(*db_, none).error().message(),
            "none of those 3 notes have line times, so there is nothing to write as vtt");

  // A missing note fails before anything is written; so does a bad folder.
  fs::path empty = out_dir("empty");
  // m exists and stands before the missing id, so the empty folder proves that every id is looked
  // up before the first file is written.
  OneOffExport missing{{"m", "gone"}, ExportFormat::Text, empty.string(), {}, {}, {}};
  EXPECT_EQ(export_documents(*db_, missing).error().message(), "not found: document gone");
  EXPECT_TRUE(files_below(empty).empty());
  OneOffExport relative{{"m"}, ExportFormat::Text, "empty", {}, {}, {}};
  EXPECT_EQ(export_documents(*db_, relative).error().message(), "not found: no such folder: empty");
  // An empty request is not an error and returns an empty list, unlike a request whose notes were
  // all skipped.
  OneOffExport nothing{{}, ExportFormat::Json, empty.string(), {}, {}, {}};
  EXPECT_EQ(export_documents(*db_, nothing).value(), Json::array());

  // The preview keeps fillers whatever the settings say; the export drops them.
  {
    // The block releases the lock before the preview and the export are called with the database
    // itself.
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) { s.hide_fillers = true; }));
  }
  EXPECT_NE(export_preview(*db_, "m", ExportFormat::Json).value().get<std::string>().find("um hello"),
            std::string::npos);
  OneOffExport hidden{{"m"}, ExportFormat::Text, empty.string(), false, {}, {}};
  auto written = export_documents(*db_, hidden).value();
  // The second line shows the source's display name, "Plaud", which add_note seeds for the id
  // "plaud". The "um" is gone because the setting was switched on above.
  EXPECT_EQ(read_file(written[0].get<std::string>()), "Meeting\nPlaud · 2026-01-05\n\nhello\n");
  EXPECT_EQ(export_preview(*db_, "gone", ExportFormat::Json).error().message(),
            "not found: document gone");
}

TEST_F(ExportCommands, PreviewOfFilingRulesAndRulesWithoutDestination) {
  ExportRule filing;
  filing.kind = ExportRuleKind::File;
  filing.scope.tag = "t";
  filing.file_tag = "x";
  std::string id = save_export_rule(*db_, filing).value().id;
  // A filing rule writes no files, so its preview is an empty list and not an error about the
  // destination.
  EXPECT_EQ(export_rule_preview(*db_, id).value(), Json::array());
  // The kind is changed in the table because a save would refuse an export rule without a
  // destination.
  sql("UPDATE export_rules SET kind='export'");
  EXPECT_EQ(export_rule_preview(*db_, id).error().message(), "This rule has no destination folder.");
  EXPECT_EQ(export_rule_preview(*db_, "nope").error().message(), "not found: export rule nope");
}

}  // namespace
}  // namespace bm::export_
