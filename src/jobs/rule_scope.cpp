// The fixed fragments of a rule's scope condition.
#include "jobs/rule_scope.h"

namespace bm::jobs {

RuleScopeSql export_scope_sql(const RuleScope& scope) {
  RuleScopeSql out;
  if (scope.folder_id) {
    out.condition +=
        " AND EXISTS (SELECT 1 FROM folder_documents fd\n"
        "                            JOIN folders f ON f.id = fd.folder_id AND f.deleted_at IS NULL\n"
        "                           WHERE fd.doc_id = d.id AND fd.folder_id = ?)";
    out.params.push_back(*scope.folder_id);
  }
  if (scope.source_id) {
    out.condition += " AND d.source_id = ?";
    out.params.push_back(*scope.source_id);
  }
  if (scope.tag) {
    out.condition += " AND EXISTS (SELECT 1 FROM document_tags dt WHERE dt.doc_id = d.id AND dt.tag = ?)";
    out.params.push_back(*scope.tag);
  }
  return out;
}

}  // namespace bm::jobs
