// The scheduler's sync and export passes and its one-minute loop.
#include "jobs/scheduler.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "core/log.h"
#include "jobs/queue.h"
#include "store/settings_store.h"

namespace bm::jobs {

namespace {

// Works out which sources need a sync and which rules need a run, and hands them to the services
// that queue the jobs. The sync pass copies its inputs under short, separate holds of the archive
// lock and enqueues after releasing it, while the export pass keeps one hold and one transaction
// from loading the rules to the commit. What is due follows from stored times, live jobs and
// unwritten notes, so a pass that failed is simply tried again at the next tick.
std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.jobs"); }

// One millisecond under five minutes, and compared with <=, so a sweep exactly 300,000 ms old no
// longer counts as recent.
constexpr int64_t kRecentSweepMs = 299'999;

// syncIntervalMinutes bounded to 5..1440, in milliseconds.
int64_t sync_interval_ms(int64_t minutes) { return std::clamp<int64_t>(minutes, 5, 1440) * 60000; }

struct SourceRow {
  std::string id;
  std::string kind;
  bool enabled = false;
};

// Stored times can hold any value, so a plain subtraction could overflow, which is undefined for
// signed integers. Overflow with a negative b means the true result is too large: 1000 minus the
// smallest int64 gives the largest int64, which reads as long ago.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

Result<std::vector<SourceRow>> read_sources(store::Connection& conn) {
  BM_TRY(auto st, conn.cached("SELECT id, kind, enabled FROM sources ORDER BY kind"));
  std::vector<SourceRow> rows;
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) return rows;
    rows.push_back({st.col_text(0), st.col_text(1), st.col_i64(2) != 0});
  }
}

// The later of the two times for each source. The CASE is needed because SQLite's two-argument MAX
// is NULL when either side is NULL. A source with neither time gets no entry, which run_sync_pass
// takes as due at once.
Result<std::map<std::string, int64_t>> read_last_attempts(store::Connection& conn) {
  BM_TRY(auto st, conn.cached(
                      "SELECT id, CASE WHEN last_sync_attempt_at IS NULL THEN last_sync_at\n"
                      "         WHEN last_sync_at IS NULL THEN last_sync_attempt_at\n"
                      "         ELSE MAX(last_sync_at, last_sync_attempt_at) END FROM sources"));
  std::map<std::string, int64_t> last;
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) return last;
    if (auto at = st.col_opt_i64(1)) last[st.col_text(0)] = *at;
  }
}

// Owned copies, so the pass can decide and enqueue without holding the archive lock.
struct DueInputs {
  store::Settings settings;
  std::vector<SourceRow> sources;
  std::map<std::string, int64_t> last_attempts;
  std::vector<Job> live;
};

// The lock lasts until read has returned its result by value. Each call is a hold of its own, so
// reads made through separate calls are not one snapshot.
template <typename F>
auto locked(const WorkerEnv& env, F&& read) {
  auto lock = env.db->lock();
  return read(*lock);
}

// A stored kind that does not parse counts as not synced, so its source is passed over without an
// error.
bool is_synced(const std::vector<store::SourceKind>& kinds, std::string_view text) {
  auto kind = store::parse_source_kind(text);
  return kind && std::find(kinds.begin(), kinds.end(), *kind) != kinds.end();
}

bool has_live_sync(const std::vector<Job>& live, const std::string& source_id) {
  return std::any_of(live.begin(), live.end(), [&](const Job& j) {
    return j.kind == JobKind::Sync && j.source_id == source_id;
  });
}

// Reads everything the sync pass decides on; none when autoSync is off.
Result<std::optional<DueInputs>> read_due_inputs(const WorkerEnv& env) {
  DueInputs in;
  BM_TRY(in.settings, locked(env, store::load_settings));
  if (!in.settings.auto_sync) return std::optional<DueInputs>();
  BM_TRY(in.sources, locked(env, read_sources));
  BM_TRY(in.last_attempts, locked(env, read_last_attempts));
  BM_TRY(in.live, locked(env, list_active_jobs));
  return std::optional<DueInputs>(std::move(in));
}

// The error_code overload makes a path that cannot be examined answer false instead of throwing
// out of the scheduler loop.
bool names_existing_dir(const std::optional<std::string>& dir) {
  if (!dir || dir->empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(*dir, ec);
}

// Asks only whether one such note exists. A rule that is not backfilled looks solely at notes
// created strictly after the rule itself.
Result<bool> unexported_ready_note(store::Connection& conn, const ScheduledRule& rule) {
  RuleScopeSql scope = export_scope_sql(rule.scope);
  if (scope.condition.empty()) return false;
  std::string sql = fmt::format(
      "SELECT EXISTS (\n"
      "           SELECT 1 FROM documents d\n"
      "            WHERE +d.deleted_at IS NULL AND d.status = 'ready'\n"
      "              AND {}{}{})",
      kNotYetWrittenByRule, scope.condition, rule.backfilled ? "" : " AND d.created_at > ?");
  BM_TRY(auto st, conn.prepare(sql));
  // SQLite numbers a plain ? one above the highest number so far, and the ledger fragment with ?1
  // comes first in the text. With a folder and a tag on a rule without backfill, the id is 1, the
  // folder 2, the tag 3 and created_at 4. Changing the order of the fragments means changing the
  // binds.
  int i = 1;
  st.bind(i++, rule.id);
  for (const auto& p : scope.params) st.bind(i++, p);
  if (!rule.backfilled) st.bind(i++, std::to_string(rule.created_at));
  BM_TRY(bool row, st.step());
  return row && st.col_i64(0) != 0;
}

Result<bool> rule_is_due(store::Connection& conn, ExportScheduling& rules,
                         const ScheduledRule& rule, int64_t now) {
  // A pause without a reason holds the rule back unconditionally. One with a reason can still come
  // due: an export rule once its destination is a directory again, a filing rule whenever it has
  // candidates.
  if (rule.paused && !rule.paused_reason) return false;
  if (rule.kind == "export") {
    if (rule.paused && !names_existing_dir(rule.dest_dir)) return false;
    if (rule.formats.empty() || !rule.dest_dir || rule.dest_dir->empty()) return false;
    // A sweep time later than now, as after the clock was set back, is not recent. With now at
    // 1,000,000, a sweep at 700,001 is recent and the rule needs an unwritten note to be due; one
    // at 700,000 is not, and the rule is due without that query.
    bool recent = rule.last_sweep_at && *rule.last_sweep_at <= now &&
                  saturating_sub(now, *rule.last_sweep_at) <= kRecentSweepMs;
    if (!recent) return true;
    return unexported_ready_note(conn, rule);
  }
  if (rule.kind == "file")
    return rules.has_filing_candidates(conn, rule, !rule.backfilled, rule.created_at);
  return false;
}

// The first rule whose check fails ends the whole list with its error, so that pass queues
// nothing.
Result<std::vector<ScheduledRule>> due_rules(store::Connection& conn, ExportScheduling& rules,
                                             int64_t now) {
  BM_TRY(auto all, rules.load_rules(conn));
  std::vector<ScheduledRule> due;
  for (auto& rule : all) {
    BM_TRY(bool is_due, rule_is_due(conn, rules, rule, now));
    if (is_due) due.push_back(std::move(rule));
  }
  return due;
}

}  // namespace

void run_sync_pass(const SchedulerServices& services, const WorkerEnv& env) {
  int64_t now = env.clock->now_ms();
  auto inputs = read_due_inputs(env);
  if (!inputs) {
    logger()->error("the scheduler could not check what is due error={}",
                    inputs.error().message());
    return;
  }
  // The outer Result carries a failure; an empty optional inside it means auto sync is off.
  if (!*inputs) return;
  const DueInputs& in = **inputs;
  int64_t interval = sync_interval_ms(in.settings.sync_interval_minutes);
  std::vector<store::SourceKind> synced;
  // Without a sources service the list stays empty, so is_synced rejects every source and the
  // enqueue call below never dereferences a null pointer.
  if (services.sources) synced = services.sources->synced_kinds();
  for (const auto& source : in.sources) {
    if (!source.enabled || !is_synced(synced, source.kind)) continue;
    auto last = in.last_attempts.find(source.id);
    // At 30 minutes the interval is 1,800,000 ms: an attempt 1,799,999 ms ago still waits, one
    // 1,800,000 ms ago is due.
    if (last != in.last_attempts.end() && saturating_sub(now, last->second) < interval) continue;
    if (has_live_sync(in.live, source.id)) continue;
    auto queued = services.sources->enqueue_source_sync(source.id);
    if (queued)
      logger()->info("scheduled a sync source={}", source.id);
    else
      logger()->error("could not schedule a sync error={} source={}", queued.error().message(),
                      source.id);
  }
}

void run_export_pass(const SchedulerServices& services, const WorkerEnv& env) {
  if (!services.export_rules) return;
  auto lock = env.db->lock();
  // Read after the lock is held, so time spent waiting for it does not make the sweep ages too
  // small.
  int64_t now = env.clock->now_ms();
  auto tx = lock->begin();
  if (!tx) {
    logger()->error("the scheduler could not check the export rules error={}",
                    tx.error().message());
    return;
  }
  auto due = due_rules(*lock, *services.export_rules, now);
  if (!due) {
    tx->rollback();
    logger()->error("the scheduler could not check the export rules error={}",
                    due.error().message());
    return;
  }
  // A rule that cannot be queued is logged and the others still get their turn; the commit follows
  // either way.
  for (const auto& rule : *due) {
    auto job = services.export_rules->enqueue_export_job(*lock, rule);
    if (job)
      logger()->debug("export rule is due rule={} job={}", rule.id, *job);
    else
      logger()->error("could not queue an export rule error={} rule={}", job.error().message(),
                      rule.id);
  }
  // A failed commit leaves the transaction open; dropping it rolls back.
  (void)tx->commit();
}

void run_scheduler(const SchedulerServices& services, const WorkerEnv& env) {
  for (;;) {
    if (env.stop->is_set()) break;
    env.idle(kSchedulerTick);
    // The wait returns early on a stop, so without this second check a stopping program would
    // still run both passes.
    if (env.stop->is_set()) break;
    run_sync_pass(services, env);
    run_export_pass(services, env);
  }
  logger()->info("scheduler stopped");
}

}  // namespace bm::jobs
