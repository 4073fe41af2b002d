// The fixed fragments of a rule's scope condition.
#include "jobs/rule_scope.h"

namespace bm::jobs {

// The folder and tag arms are lists of note ids, so a query that keeps its
// trash test off the index (`+d.deleted_at`) starts from the folder's or the
// tag's few notes rather than testing every note of the archive.
RuleScopeSql export_scope_sql(const RuleScope& scope) {
  RuleScopeSql out;
  if (scope.folder_id) {
    out.condition +=
        " AND d.id IN (SELECT fd.doc_id FROM folder_documents fd\n"
        "                            JOIN folders f ON f.id = fd.folder_id AND f.deleted_at IS NULL\n"
        "                           WHERE fd.folder_id = ?)";
    out.params.push_back(*scope.folder_id);
  }
  if (scope.source_id) {
    out.condition += " AND d.source_id = ?";
    out.params.push_back(*scope.source_id);
  }
  if (scope.tag) {
    out.condition += " AND d.id IN (SELECT dt.doc_id FROM document_tags dt WHERE dt.tag = ?)";
    out.params.push_back(*scope.tag);
  }
  return out;
}

}  // namespace bm::jobs
