// The scheduler's passes at set times on a real archive, with a sync side
// that queues real sync rows and an export side that reads the real
// export_rules table.
#include "jobs/scheduler.h"

#include "jobs/queue.h"
#include "tests/jobs/jobs_test_util.h"
#include "store/settings_kv.h"
#include "store/settings_store.h"

namespace bm::jobs {
namespace {

using namespace std::chrono_literals;
using store::SourceKind;
using testing::ArchiveTest;
using testing::JobsLog;
using testing::RecordingSleeper;

// Clock readings and stored times are in milliseconds.
constexpr int64_t kMinute = 60'000;

// The sync side given to the scheduler. It writes a real row for each request, so a later pass can
// find that sync still live, and it can be told to refuse one source.
class QueueingSources final : public SyncSources {
 public:
  // The clock is kept by reference and must outlive this object; the fixture passes its own.
  QueueingSources(store::ArchiveDbPtr db, const Clock& clock) : db_(std::move(db)), clock_(clock) {}
  // Sources of a kind left out here, such as the authored one below, are not to be scheduled.
  std::vector<SourceKind> synced_kinds() const override {
    return {SourceKind::Plaud, SourceKind::HiDock, SourceKind::LocalFolder};
  }
  Result<std::string> enqueue_source_sync(std::string_view source_id) override {
    if (source_id == refuse) return fail(AppError::msg("refused"));
    // Takes the lock itself, unlike the rule calls further down, which work on the connection they
    // are handed.
    auto lock = db_->lock();
    NewJob j;
    j.kind = JobKind::Sync;
    j.source_id = std::string(source_id);
    j.label = "sync";
    j.unit = "notes";
    j.priority = 10;
    return enqueue_job(*lock, j, clock_);
  }
  // The id of the source whose sync is turned down with an error.
  std::string refuse;

 private:
  store::ArchiveDbPtr db_;
  const Clock& clock_;
};

// Rules straight from the table; a rule scoped to a source matches its notes.
class TableRules final : public ExportScheduling {
 public:
  explicit TableRules(const Clock& clock) : clock_(clock) {}
  // The column numbers below follow the order of this SELECT, so a column added in the middle
  // shifts all those after it. Oldest rules come first, which the test of a failing check relies
  // on.
  Result<std::vector<ScheduledRule>> load_rules(store::Connection& conn) override {
    BM_TRY(auto st, conn.prepare(
                        "SELECT id, kind, dest_dir, formats, backfilled, paused, paused_reason, "
                        "last_sweep_at, created_at, scope_source_id, scope_folder_id, scope_tag FROM export_rules "
                        "ORDER BY created_at"));
    std::vector<ScheduledRule> rules;
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) return rules;
      ScheduledRule r;
      r.id = st.col_text(0);
      r.kind = st.col_text(1);
      r.dest_dir = st.col_opt_text(2);
      // The formats are stored as a JSON array; "[]" gives a rule with no formats at all.
      for (const auto& f : Json::parse(st.col_text(3))) r.formats.push_back(f);
      r.backfilled = st.col_i64(4) != 0;
      r.paused = st.col_i64(5) != 0;
      r.paused_reason = st.col_opt_text(6);
      r.last_sweep_at = st.col_opt_i64(7);
      r.created_at = st.col_i64(8);
      r.scope.source_id = st.col_opt_text(9);
      r.scope.folder_id = st.col_opt_text(10);
      r.scope.tag = st.col_opt_text(11);
      rules.push_back(std::move(r));
    }
  }
  // Ignores the rule's scope: any ready note that is not deleted counts. With only_after set, it
  // must also have been created strictly later than the given time, so a note made at 100 does not
  // count after 500.
  Result<bool> has_filing_candidates(store::Connection& conn, const ScheduledRule& rule,
                                     bool only_after, int64_t after) override {
    BM_TRY(auto st, conn.prepare(
                        "SELECT EXISTS(SELECT 1 FROM documents d WHERE d.deleted_at IS NULL "
                        "AND d.status = 'ready' AND (?1 = 0 OR d.created_at > ?2))"));
    st.bind_all(only_after, after);
    BM_TRY(bool row, st.step());
    return row && st.col_i64(0) != 0;
  }
  Result<std::string> enqueue_export_job(store::Connection& conn,
                                         const ScheduledRule& rule) override {
    // The rule's id serves as the payload and so as the key: a rule with a live job gets that
    // job's id back and no second row. The search and the insert use the caller's connection, so
    // they belong to whatever transaction it has open.
    BM_TRY(auto live, find_pending_job(conn, JobKind::Export, rule.id));
    if (live) return live->id;
    NewJob j;
    j.kind = JobKind::Export;
    j.label = "Exporting notes for a rule";
    j.unit = "notes";
    j.priority = 20;
    j.payload = rule.id;
    return enqueue_job(conn, j, clock_);
  }

 private:
  const Clock& clock_;
};

// Runs single passes or the whole scheduler loop on a clock set by hand, and counts the job rows
// they leave behind.
class SchedulerTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    // A thousand hours, 3,600,000,000 ms, so that times a day or more in the past are still
    // positive. The base set-up has to come first, since the sources copy db_ below.
    clock_.set(1000 * kMinute * 60);
    sources_ = std::make_shared<QueueingSources>(db_, clock_);
    rules_ = std::make_shared<TableRules>(clock_);
  }
  // Replaces the whole settings record, so a test can change it between passes.
  void settings(const std::string& json) {
    auto lock = db_->lock();
    ASSERT_TRUE(store::upsert_setting(*lock, "settings", json));
  }
  // One pass at the current time, without the loop and its waits.
  void sync_pass() { run_sync_pass({sources_, rules_}, env()); }
  void export_pass() { run_export_pass({sources_, rules_}, env()); }
  // Counts rows in every state, so a test that wants a fresh count deletes the jobs first.
  int64_t syncs_of(const std::string& source) {
    return count("SELECT count(*) FROM jobs WHERE kind = 'sync' AND source_id = '" + source + "'");
  }
  int64_t exports_of(const std::string& rule) {
    return count("SELECT count(*) FROM jobs WHERE kind = 'export' AND payload = '" + rule + "'");
  }
  // The defaults describe a rule that has never been swept, is not paused and has no scope. It
  // still lacks a destination, which an export rule needs to be queued.
  struct Rule {
    std::string id;
    std::string kind = "export";
    std::optional<std::string> dest_dir;
    std::string formats = R"(["md"])";
    bool backfilled = false;
    bool paused = false;
    std::optional<std::string> paused_reason;
    std::optional<int64_t> last_sweep_at;
    int64_t created_at = 0;
    std::optional<std::string> scope_source;
    std::optional<std::string> scope_folder;
    std::optional<std::string> scope_tag;
  };
  void add_rule(const Rule& r) {
    auto lock = db_->lock();
    // Thirteen columns from twelve values: ?9 is used twice, for created_at and updated_at. The
    // bind order below must follow these numbers.
    auto st = lock->prepare(
        "INSERT INTO export_rules(id, kind, dest_dir, formats, backfilled, paused, paused_reason, "
        "last_sweep_at, created_at, updated_at, scope_source_id, scope_folder_id, scope_tag) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9,?10,?11,?12)");
    st->bind_all(r.id, r.kind, r.dest_dir, r.formats, r.backfilled, r.paused, r.paused_reason,
                 r.last_sweep_at, r.created_at, r.scope_source, r.scope_folder, r.scope_tag);
    ASSERT_TRUE(st->run());
  }
  // Creates the folder as well as naming it; calling it again is harmless and gives the same path.
  std::string dest() {
    auto d = tmp_ / "exports";
    std::filesystem::create_directories(d);
    return d.string();
  }

  // Kept as the concrete type so that a test can set the refused source after set-up.
  std::shared_ptr<QueueingSources> sources_;
  std::shared_ptr<TableRules> rules_;
};

// The interval is held between 5 minutes and 1440, a day, and a source is due as soon as its age
// equals the interval.
TEST_F(SchedulerTest, IntervalIsClampedAndASourceIsDueOnceItHasPassed) {
  struct Case {
    int64_t interval_minutes;
    int64_t minutes_ago;
    bool due;
  };
  // With an interval of 1 an age of 4 is too young and 5 is due, because 1 is raised to 5; 0 and
  // -3 are raised likewise. An interval of 10000 is cut to 1440, so 1439 waits and 1440 is due.
  const std::vector<Case> cases = {
      {30, 29, false}, {30, 30, true},     {1, 4, false},     {1, 5, true},
      {10000, 1439, false}, {10000, 1440, true}, {0, 4, false}, {-3, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("every {} min, last {} min ago", c.interval_minutes, c.minutes_ago));
    // A live sync from the case before would keep its source from being queued, and both source
    // ids are used again.
    exec("DELETE FROM jobs");
    exec("DELETE FROM sources");
    settings(fmt::format(R"({{"autoSync":true,"syncIntervalMinutes":{}}})", c.interval_minutes));
    int64_t at = clock_.now_ms() - c.minutes_ago * kMinute;
    // The later of the last success and the last attempt counts.
    add_source("by-attempt", "plaud", true, "ok", 0, at);
    // The other time of each source is 0, which is 60,000 minutes ago. A pass going by the earlier
    // time would queue both sources even in the cases that are not due.
    add_source("by-success", "hi-dock", true, "ok", at, 0);
    sync_pass();
    EXPECT_EQ(syncs_of("by-attempt"), c.due ? 1 : 0);
    EXPECT_EQ(syncs_of("by-success"), c.due ? 1 : 0);
  }
}

// Each source has a single reason to be queued or left out, named by its id.
TEST_F(SchedulerTest, OnlyEnabledSyncingSourcesWithoutALiveSyncAreQueued) {
  settings(R"({"autoSync":true})");
  add_source("never", "plaud");
  // An attempt a minute ahead of the clock counts as not yet due, not as overdue.
  add_source("future", "hi-dock", true, "ok", std::nullopt, clock_.now_ms() + kMinute);
  add_source("off", "plaud", false);
  add_source("authored", "authored");
  add_source("busy", "local-folder");
  add_source("refused", "local-folder");
  add_source("after-refused", "plaud");
  // This row is the one sync counted for "busy" below; a second would mean the live one was
  // overlooked.
  std::string busy = queue(JobKind::Sync, 10, std::nullopt, std::nullopt, "busy");
  sources_->refuse = "refused";
  JobsLog log;
  sync_pass();
  EXPECT_EQ(syncs_of("never"), 1);
  // The refusal is logged for its own source and does not end the pass for the others.
  EXPECT_EQ(syncs_of("after-refused"), 1);
  for (const auto* id : {"future", "off", "authored", "refused"}) EXPECT_EQ(syncs_of(id), 0) << id;
  EXPECT_EQ(syncs_of("busy"), 1);
  EXPECT_TRUE(log.has("scheduled a sync source=never"));
  EXPECT_TRUE(log.has("could not schedule a sync error=refused source=refused"));

  // The queued syncs are live at the next tick.
  sync_pass();
  // Still one: the row from the first pass is queued, which is enough to hold back another.
  EXPECT_EQ(syncs_of("never"), 1);

  // With automatic syncing off nothing is queued, but export rules still are.
  exec("DELETE FROM jobs");
  settings(R"({"autoSync":false})");
  add_rule({.id = "r", .dest_dir = dest()});
  // Two waits make exactly one tick: the passes run after the first wait, and the loop stops in
  // the second.
  run_scheduler({sources_, rules_}, env(std::make_shared<RecordingSleeper>(2)));
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'sync'"), 0);
  EXPECT_EQ(exports_of("r"), 1);
}

// Records written by hand: the scheduler decides on exactly what the settings
// loader reads, so one the loader cannot read is the default record (automatic
// syncing off), silently, and the export pass runs as ever.
TEST_F(SchedulerTest, HandWrittenSettingsAreReadByTheSettingsLoader) {
  // An unknown key is accepted. An unknown theme, a repeated key, a null, a negative width, a
  // fraction where a whole number belongs, or a record that is no object each make the whole
  // record unreadable.
  const struct {
    const char* record;
    bool auto_sync;
  } cases[] = {
      {R"({"autoSync":true})", true},
      {R"({"autoSync":true,"theme":"dark","futureKey":[1]})", true},
      {R"({"autoSync":true,"theme":"neon"})", false},
      {R"({"autoSync":true,"autoSync":true})", false},
      {R"({"autoSync":true,"clipShortcut":null})", false},
      {R"({"autoSync":true,"sidebarWidth":-1})", false},
      {R"({"autoSync":true,"syncIntervalMinutes":30.0})", false},
      {R"([1, 2])", false},
  };
  add_source("never", "plaud");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    exec("DELETE FROM jobs");
    exec("DELETE FROM export_rules");
    settings(c.record);
    {
      auto lock = db_->lock();
      auto loaded = store::load_settings(*lock);
      ASSERT_TRUE(loaded.has_value());
      ASSERT_EQ(loaded->auto_sync, c.auto_sync);
      if (!c.auto_sync) {
        // The fallback is complete: one bad field also discards the good autoSync beside it.
        EXPECT_EQ(*loaded, store::default_settings());
      }
    }
    // A rule never swept is due at once, so its job shows that the export pass ran in this tick.
    add_rule({.id = "r", .dest_dir = dest()});
    JobsLog log;
    run_scheduler({sources_, rules_}, env(std::make_shared<RecordingSleeper>(2)));
    EXPECT_EQ(syncs_of("never"), c.auto_sync ? 1 : 0);
    EXPECT_EQ(exports_of("r"), 1);
    // An unreadable record is not a failed check, so nothing may be logged about one.
    EXPECT_FALSE(log.has("could not check")) << log.text();
  }
}

TEST_F(SchedulerTest, ASettingsReadFailureEndsOnlyTheSyncPass) {
  settings(R"({"autoSync":true})");
  // Makes reading the settings a real database error, in contrast to a record that can be read but
  // not understood. The other tables keep working.
  exec("ALTER TABLE settings RENAME TO settings_gone");
  add_source("never", "plaud");
  add_rule({.id = "r", .dest_dir = dest()});
  JobsLog log;
  run_scheduler({sources_, rules_}, env(std::make_shared<RecordingSleeper>(2)));
  EXPECT_TRUE(log.has("the scheduler could not check what is due error=database:"));
  EXPECT_EQ(syncs_of("never"), 0);
  EXPECT_EQ(exports_of("r"), 1);
}

// A rule is due again five minutes after its last sweep. Before that it needs a ready note in its
// scope that its ledger does not hold. Without formats or a destination it is not queued at all.
TEST_F(SchedulerTest, ExportRulesAreDueByTheirSweepAndTheirScope) {
  int64_t now = clock_.now_ms();
  add_source("src", "plaud");
  add_source("other", "plaud");
  std::string d = dest();
  add_rule({.id = "no-formats", .dest_dir = d, .formats = "[]"});
  add_rule({.id = "no-dest"});
  add_rule({.id = "empty-dest", .dest_dir = ""});
  add_rule({.id = "recent", .dest_dir = d, .last_sweep_at = now - 2 * kMinute,
            .scope_source = "src"});
  // Without a scope no notes are looked for early, so this rule simply waits for its five minutes.
  add_rule({.id = "recent-all", .dest_dir = d, .last_sweep_at = now - 2 * kMinute});
  add_rule({.id = "stale", .dest_dir = d, .last_sweep_at = now - 6 * kMinute,
            .scope_source = "src"});
  // The two sides of the limit: 299,999 ms is still recent, 300,000 ms is due.
  add_rule({.id = "edge", .dest_dir = d, .last_sweep_at = now - 299'999, .scope_source = "src"});
  add_rule({.id = "edge-past", .dest_dir = d, .last_sweep_at = now - 300'000,
            .scope_source = "src"});
  add_rule({.id = "future", .dest_dir = d, .last_sweep_at = now + kMinute,
            .scope_source = "src"});
  // A ready note of another source, and an old one already in the ledger.
  add_doc({.id = "elsewhere", .source_id = "other", .created_at = now});
  add_doc({.id = "exported", .source_id = "src", .created_at = now});
  // Ledger rows belong to one rule each. These settle the note for "recent" and "edge" only, so
  // nothing in their scope is left to make them due early.
  exec("INSERT INTO export_ledger(rule_id, doc_id, format, path, content_sha256, written_at) "
       "VALUES('recent', 'exported', 'md', '/x/a.md', 'h', 1), "
       "('edge', 'exported', 'md', '/x/b.md', 'h', 1)");

  export_pass();
  for (const auto* id : {"no-formats", "no-dest", "empty-dest", "recent-all", "edge"})
    EXPECT_EQ(exports_of(id), 0) << id;
  for (const auto* id : {"stale", "edge-past", "future"}) EXPECT_EQ(exports_of(id), 1) << id;
  EXPECT_EQ(exports_of("recent"), 0);

  // A new ready note in its scope makes the recently swept rule due; a rule
  // with a live job gets no second one.
  add_doc({.id = "new", .source_id = "src", .created_at = now});
  export_pass();
  EXPECT_EQ(exports_of("recent"), 1);
  // Still overdue, since no worker has moved its sweep time; only the live job prevents a second
  // one.
  EXPECT_EQ(exports_of("stale"), 1);
  // A note that is not ready yet does not count, nor one made before a rule
  // that is not backfilled.
  exec("DELETE FROM jobs");
  exec("UPDATE documents SET status = 'processing' WHERE id = 'new'");
  export_pass();
  EXPECT_EQ(exports_of("recent"), 0);
  exec("UPDATE documents SET status = 'ready' WHERE id = 'new'");
  // The rule now has the same creation time as the note. Equal is not later, so the note is too
  // old for a rule that is not backfilled.
  exec("UPDATE export_rules SET created_at = " + std::to_string(now) + " WHERE id = 'edge'");
  export_pass();
  EXPECT_EQ(exports_of("edge"), 0);
  // Backfilling lifts that limit, and the same note makes the rule due.
  exec("UPDATE export_rules SET backfilled = 1 WHERE id = 'edge'");
  export_pass();
  EXPECT_EQ(exports_of("edge"), 1);
}

// Folder and tag scopes select by bound values: a value that looks like SQL
// is only ever compared, and an empty scope finds nothing.
TEST_F(SchedulerTest, RuleScopesByFolderAndTagBindTheirValues) {
  int64_t now = clock_.now_ms();
  add_source("src", "plaud");
  std::string d = dest();
  // Pasted into the statement, this would close the quote and turn the condition true for every
  // note. Bound as a value it is just a name that nothing has.
  const std::string hostile = "x' OR 1=1) --";
  exec("INSERT INTO folders(id, name, normalized_name, created_at, updated_at) VALUES "
       "('f1', 'Work', 'work', 1, 1), ('gone', 'Old', 'old', 1, 1)");
  // The folder is only marked as deleted and its note is still filed in it, so the check has to
  // look at the mark.
  exec("UPDATE folders SET deleted_at = 2 WHERE id = 'gone'");
  exec("INSERT INTO tags(name, created_at) VALUES ('urgent', 1)");
  add_doc({.id = "filed", .source_id = "src", .created_at = now});
  add_doc({.id = "in-gone", .source_id = "src", .created_at = now});
  add_doc({.id = "tagged", .source_id = "src", .created_at = now});
  exec("INSERT INTO folder_documents(folder_id, doc_id, added_at) VALUES ('f1', 'filed', 1), ('gone', 'in-gone', 1)");
  exec("INSERT INTO document_tags(doc_id, tag) VALUES ('tagged', 'urgent')");
  // Swept a minute ago, so each rule can become due only through a note its scope finds, not
  // through its age.
  auto recent = [&](const char* id, std::optional<std::string> folder, std::optional<std::string> tag,
                    std::optional<std::string> source = std::nullopt) {
    add_rule({.id = id, .dest_dir = d, .last_sweep_at = now - kMinute, .scope_source = source,
              .scope_folder = folder, .scope_tag = tag});
  };
  recent("folder", "f1", std::nullopt);
  recent("trashed-folder", "gone", std::nullopt);
  recent("tag", std::nullopt, "urgent");
  // Both conditions must hold for the same note. One note has the folder and another the tag, so
  // none qualifies.
  recent("folder-and-tag", "f1", "urgent");
  recent("hostile-folder", hostile, std::nullopt);
  recent("hostile-tag", std::nullopt, hostile);
  recent("hostile-source", std::nullopt, std::nullopt, hostile);
  recent("no-scope", std::nullopt, std::nullopt);
  export_pass();
  for (const auto* id : {"folder", "tag"}) EXPECT_EQ(exports_of(id), 1) << id;
  for (const auto* id : {"trashed-folder", "folder-and-tag", "hostile-folder", "hostile-tag",
                         "hostile-source", "no-scope"})
    EXPECT_EQ(exports_of(id), 0) << id;

  auto sql = export_scope_sql({.folder_id = "f", .source_id = "s", .tag = ""});
  // The values come back in the order folder, source, tag, which has to match the order of the
  // placeholders in the condition.
  EXPECT_EQ(sql.params, (std::vector<std::string>{"f", "s", ""}));
  EXPECT_EQ(sql.condition.find('\''), std::string::npos) << "values never enter the text";
  // No scope gives no condition; as the "no-scope" rule shows, that selects no notes instead of
  // all of them.
  EXPECT_TRUE(export_scope_sql({}).condition.empty());
}

// Filing rules need no destination and are judged by their candidate notes. A pause with a reason
// is looked at again in each pass, while one without a reason holds until it is lifted.
TEST_F(SchedulerTest, FilingRulesAndPausedRules) {
  int64_t now = clock_.now_ms();
  add_source("src", "plaud");
  // Made at 100, before the rules of 500: the backfilled filing rule counts it, the other does
  // not.
  add_doc({.id = "old", .created_at = 100});
  std::string missing = (tmp_ / "not-yet").string();
  add_rule({.id = "filing-new-only", .kind = "file", .created_at = 500});
  add_rule({.id = "filing-backfilled", .kind = "file", .backfilled = true, .created_at = 500});
  add_rule({.id = "paused-by-user", .dest_dir = dest(), .paused = true});
  add_rule({.id = "paused-filing", .kind = "file", .backfilled = true, .paused = true,
            .paused_reason = "folder gone"});
  // Stays paused while its folder is missing; the second pass finds the folder and queues the
  // rule.
  add_rule({.id = "paused-no-dir", .dest_dir = missing, .paused = true,
            .paused_reason = "destination missing"});

  export_pass();
  EXPECT_EQ(exports_of("filing-new-only"), 0);
  EXPECT_EQ(exports_of("filing-backfilled"), 1);
  EXPECT_EQ(exports_of("paused-by-user"), 0);
  EXPECT_EQ(exports_of("paused-filing"), 1);
  EXPECT_EQ(exports_of("paused-no-dir"), 0);

  std::filesystem::create_directories(missing);
  // Created at the current time, far later than 500, so the filing rule for new notes becomes due
  // as well.
  add_doc({.id = "new", .created_at = now});
  export_pass();
  EXPECT_EQ(exports_of("paused-no-dir"), 1);
  EXPECT_EQ(exports_of("filing-new-only"), 1);
  EXPECT_EQ(exports_of("paused-by-user"), 0);
}

TEST_F(SchedulerTest, AFailingCheckQueuesNoRuleAndRollsBack) {
  add_rule({.id = "first", .dest_dir = dest()});
  // Created after "first", so it is loaded second and fails when the other has already been found
  // due. Having a scope and a fresh sweep, it needs the ledger to decide.
  add_rule({.id = "broken", .dest_dir = dest(), .last_sweep_at = clock_.now_ms(),
            .created_at = 1, .scope_source = "src"});
  exec("DROP TABLE export_ledger");
  JobsLog log;
  export_pass();
  // Not even the first rule's job remains: the rules are queued together or not at all.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_TRUE(log.has("the scheduler could not check the export rules error=database: "));
  // The connection is usable afterwards: no transaction was left open.
  auto lock = db_->lock();
  // SQLite refuses a BEGIN inside an open transaction, so this fails if the pass left one behind.
  EXPECT_TRUE(lock->exec("BEGIN; COMMIT;"));
}

TEST_F(SchedulerTest, TheFirstTickComesAMinuteAfterStart) {
  settings(R"({"autoSync":true})");
  add_source("never", "plaud");
  auto sleeper = std::make_shared<RecordingSleeper>(1);
  // Starts at -1 so that the later check for 0 also proves the callback ran.
  int64_t at_first_wait = -1;
  // Looks at the queue during the first wait, before any pass could have run, to show that
  // starting up queues nothing.
  sleeper->on_wait = [&](size_t n) {
    if (n == 1) at_first_wait = syncs_of("never");
  };
  JobsLog log;
  run_scheduler({sources_, rules_}, env(sleeper));
  EXPECT_EQ(at_first_wait, 0);
  EXPECT_EQ(sleeper->waits, std::vector<std::chrono::milliseconds>{60000ms});
  // Stopped during the wait: no pass ran.
  EXPECT_EQ(syncs_of("never"), 0);
  EXPECT_TRUE(log.has("scheduler stopped"));

  // With a second wait allowed, the same source is queued, so only the early stop held it back
  // before.
  run_scheduler({sources_, rules_}, env(std::make_shared<RecordingSleeper>(2)));
  EXPECT_EQ(syncs_of("never"), 1);
}

}  // namespace
}  // namespace bm::jobs
