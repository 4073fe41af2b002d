// Which notes a rule is about: the scope as a condition on `documents d` made
// of fixed SQL pieces and bound values, the note lists runs and previews walk,
// the notes a filing rule still has to file, and queuing a rule's run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "export/export_rule.h"
#include "jobs/rule_scope.h"

namespace bm::store {
class Connection;
class Statement;
}  // namespace bm::store

namespace bm::export_ {

// The scope's condition is jobs::export_scope_sql: fixed pieces, each
// beginning " AND ", and their values bound as text in placeholder order.
using jobs::export_scope_sql;

// The live notes in scope, any status, that the filing rule has not filed;
// with only_new, created after `since`. Oldest capture first, id breaking
// ties. An empty scope answers nothing without a query.
Result<std::vector<std::string>> list_rule_candidates(store::Connection& conn,
                                                      std::string_view rule_id, const Scope& scope,
                                                      bool only_new, int64_t since);

// The id of a queued or running export job of the rule (plain run first, then
// a re-export), or of a newly queued one.
Result<std::string> enqueue_export_job(store::Connection& conn, const ExportRule& rule,
                                       bool re_export);

// Ready notes outside the Trash in scope (created after `since` with
// only_new), oldest capture first, id breaking ties.
Result<std::vector<std::string>> ready_scope_documents(store::Connection& conn, const Scope& scope,
                                                       bool only_new, int64_t since);
// The same, leaving out notes with any ledger row of the rule, but for rows
// of new files that never reached their paths (LedgerEntry::awaits_file):
// a run killed between its ledger and its files has written nothing there.
Result<std::vector<std::string>> unexported_scope_documents(store::Connection& conn,
                                                            std::string_view rule_id,
                                                            const Scope& scope, bool only_new,
                                                            int64_t since);
// Notes in scope outside the Trash, any status, by id.
Result<std::vector<std::string>> live_scope_documents(store::Connection& conn, const Scope& scope);

}  // namespace bm::export_
