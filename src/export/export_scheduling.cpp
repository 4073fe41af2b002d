// The scheduler's export services over the rule table.
#include "export/export_scheduling.h"

#include "export/export_rule.h"
#include "export/rule_scope.h"

namespace bm::export_ {

namespace {

// Serves the job queue's scheduler from the rule table. Rules go out as copies, with formats
// turned into names and the kind into "file" or "export"; when one comes back for a filing check
// or for queuing, just its id is used and the row is read again. The service object keeps no state
// of its own.
jobs::ScheduledRule scheduled(const ExportRule& r) {
  jobs::ScheduledRule s;
  s.id = r.id;
  s.kind = r.kind == ExportRuleKind::File ? "file" : "export";
  s.dest_dir = r.dest_dir;
  for (const auto& f : r.formats) s.formats.emplace_back(format_name(f.format));
  s.backfilled = r.backfilled;
  s.paused = r.paused;
  s.paused_reason = r.paused_reason;
  s.last_sweep_at = r.last_sweep_at;
  s.created_at = r.created_at;
  s.scope = r.scope;
  return s;
}

class RuleTableScheduling final : public jobs::ExportScheduling {
 public:
  Result<std::vector<jobs::ScheduledRule>> load_rules(store::Connection& conn) override {
    BM_TRY(auto rules, load_export_rules(conn));
    std::vector<jobs::ScheduledRule> out;
    out.reserve(rules.size());
    for (const auto& r : rules) out.push_back(scheduled(r));
    return out;
  }

  // The scope comes from the stored row, not from the copy passed in. A rule deleted meanwhile
  // gives an error, not false.
  Result<bool> has_filing_candidates(store::Connection& conn, const jobs::ScheduledRule& rule,
                                     bool only_after, int64_t after) override {
    BM_TRY(ExportRule stored, export_rule_by_id(conn, rule.id));
    BM_TRY(auto ids, list_rule_candidates(conn, stored.id, stored.scope, only_after, after));
    return !ids.empty();
  }

  Result<std::string> enqueue_export_job(store::Connection& conn,
                                         const jobs::ScheduledRule& rule) override {
    BM_TRY(ExportRule stored, export_rule_by_id(conn, rule.id));
    // The qualifier is needed because this member's name hides the free function.
    return export_::enqueue_export_job(conn, stored, false);
  }
};

}  // namespace

std::shared_ptr<jobs::ExportScheduling> make_export_scheduling() {
  return std::make_shared<RuleTableScheduling>();
}

}  // namespace bm::export_
