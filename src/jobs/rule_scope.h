// The scope of an export or filing rule (a folder, a source and a tag, each
// optional, combined with AND) and its translation into a condition on the
// documents `d`. The condition is built here from fixed fragments, every value
// bound, so no stored or typed text ever becomes SQL.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bm::jobs {

struct RuleScope {
  std::optional<std::string> folder_id;
  std::optional<std::string> source_id;
  std::optional<std::string> tag;
  bool operator==(const RuleScope&) const = default;
};

struct RuleScopeSql {
  std::string condition;            // begins " AND "; empty when the scope sets nothing
  std::vector<std::string> params;  // bound as text, in placeholder order
};

// Folder, then source, then tag, each only when present (an empty value is
// still present). An empty condition matches no note: callers answer "none"
// without running a query.
RuleScopeSql export_scope_sql(const RuleScope& scope);

// The notes of `d` that a rule (bound as ?1) has not yet written: no ledger row,
// or only rows still waiting for their file (a new file's row is recorded before
// the file is placed, so a run killed in between leaves it to the next run).
inline constexpr const char* kNotYetWrittenByRule =
    "NOT EXISTS (SELECT 1 FROM export_ledger l\n"
    "             WHERE l.rule_id = ?1 AND l.doc_id = d.id\n"
    "               AND NOT (l.skipped = 0 AND l.content_sha256 = ''\n"
    "                        AND l.pending_sha256 IS NOT NULL))";

}  // namespace bm::jobs
