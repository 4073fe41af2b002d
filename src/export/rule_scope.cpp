// Scope conditions, note lists and the queuing of export jobs.
#include "export/rule_scope.h"

#include <fmt/format.h>

#include "jobs/queue.h"
#include "store/archive_db.h"
#include "store/text_trim.h"

namespace bm::export_ {

namespace {

// Runs a note-id query: `head` (whose own placeholders take `head_params`),
// the scope condition, the optional creation bound, then `tail`.
Result<std::vector<std::string>> query_ids(store::Connection& conn, std::string_view head,
                                           const std::vector<std::string>& head_params,
                                           const jobs::RuleScopeSql& cond, bool only_new,
                                           int64_t since, std::string_view tail) {
  std::string sql(head);
  // Each piece of the condition opens with " AND ", so `head` has to end inside its WHERE clause,
  // and `tail` must bring its own leading space or newline.
  sql += cond.condition;
  if (only_new) sql += " AND d.created_at > ?";
  sql += tail;
  BM_TRY(auto st, conn.cached(sql));
  // Values are bound in the order their placeholders appear in the text. SQLite gives a bare ? the
  // number after the largest used so far: with ?1 in the head and two scope values, those are 2
  // and 3 and `since` is 4.
  int i = 1;
  for (const auto& p : head_params) st.bind(i++, p);
  for (const auto& p : cond.params) st.bind(i++, p);
  // The comparison is strict, so a note created exactly at `since` is left out. The value is bound
  // as text, so comparing it as a number depends on created_at having numeric affinity.
  if (only_new) st.bind(i++, std::to_string(since));
  std::vector<std::string> ids;
  for (;;) {
    // A failed step returns its error and drops the ids gathered so far, so a caller never takes a
    // partial list for a whole one.
    BM_TRY(bool row, st.step());
    if (!row) return ids;
    ids.push_back(st.col_text(0));
  }
}

}  // namespace

Result<std::vector<std::string>> list_rule_candidates(store::Connection& conn,
                                                      std::string_view rule_id, const Scope& scope,
                                                      bool only_new, int64_t since) {
  jobs::RuleScopeSql cond = export_scope_sql(scope);
  // An empty condition would add nothing to the WHERE clause, and the query would then list every
  // live note the rule has not filed. The same guard stands in each list below.
  if (cond.condition.empty()) return std::vector<std::string>{};
  // The unary plus keeps SQLite from choosing an index on deleted_at for that term, leaving the
  // plan to the other conditions.
  return query_ids(conn,
                   "SELECT d.id FROM documents d\n"
                   "          WHERE +d.deleted_at IS NULL\n"
                   "            AND NOT EXISTS (SELECT 1 FROM filing_log f\n"
                   "                             WHERE f.rule_id = ?1 AND f.doc_id = d.id)",
                   {std::string(rule_id)}, cond, only_new, since,
                   "\n          ORDER BY d.captured_at, d.id");
}

Result<std::vector<std::string>> ready_scope_documents(store::Connection& conn, const Scope& scope,
                                                       bool only_new, int64_t since) {
  jobs::RuleScopeSql cond = export_scope_sql(scope);
  if (cond.condition.empty()) return std::vector<std::string>{};
  // The head has no placeholders, so the scope values start at 1. The newline after the SQL
  // comment in the tail must stay, or the comment would swallow ORDER BY.
  return query_ids(conn,
                   "SELECT d.id FROM documents d\n"
                   "          WHERE +d.deleted_at IS NULL AND d.status = 'ready'",
                   {}, cond, only_new, since,
                   "\n          -- the id breaks ties, so equal names step the same way every run\n"
                   "          ORDER BY d.captured_at, d.id");
}

Result<std::vector<std::string>> unexported_scope_documents(store::Connection& conn,
                                                            std::string_view rule_id,
                                                            const Scope& scope, bool only_new,
                                                            int64_t since) {
  jobs::RuleScopeSql cond = export_scope_sql(scope);
  if (cond.condition.empty()) return std::vector<std::string>{};
  // The rule id is the only head value, so the spliced-in fragment has to refer to it as the first
  // placeholder. The joined head is a temporary that lives until query_ids returns.
  return query_ids(conn,
                   std::string("SELECT d.id FROM documents d\n"
                               "          WHERE +d.deleted_at IS NULL AND d.status = 'ready'\n"
                               "            AND ") +
                       jobs::kNotYetWrittenByRule,
                   {std::string(rule_id)}, cond, only_new, since,
                   "\n          ORDER BY d.captured_at, d.id");
}

Result<std::vector<std::string>> live_scope_documents(store::Connection& conn, const Scope& scope) {
  jobs::RuleScopeSql cond = export_scope_sql(scope);
  if (cond.condition.empty()) return std::vector<std::string>{};
  return query_ids(conn, "SELECT d.id FROM documents d WHERE +d.deleted_at IS NULL", {}, cond,
                   false, 0, " ORDER BY d.id");
}

Result<std::string> enqueue_export_job(store::Connection& conn, const ExportRule& rule,
                                       bool re_export) {
  // `re_export` plays no part in this lookup: a re-export asked for while a plain run is pending
  // gets the plain run's id, and nothing is queued. These two payloads must stay the same as those
  // written below.
  for (const std::string& payload : {rule.id, rule.id + ":re-export"}) {
    BM_TRY(auto pending, jobs::find_pending_job(conn, jobs::JobKind::Export, payload));
    if (pending) return pending->id;
  }
  std::string_view trimmed = store::trim_unicode_space(rule.name);
  std::string name = trimmed.empty() ? std::string("a rule") : std::string(trimmed);
  jobs::NewJob job;
  job.kind = jobs::JobKind::Export;
  job.source_id = rule.scope.source_id;
  // The rule's kind is tested first, so a filing rule keeps this label even for a re-export; only
  // its payload then differs.
  if (rule.kind == ExportRuleKind::File)
    job.label = fmt::format("Filing new notes for {}", name);
  else if (re_export)
    job.label = fmt::format("Exporting everything again for {}", name);
  else
    job.label = fmt::format("Exporting notes for {}", name);
  job.unit = "notes";
  job.priority = 20;
  job.payload = re_export ? rule.id + ":re-export" : rule.id;
  return jobs::enqueue_job(conn, job);
}

}  // namespace bm::export_
