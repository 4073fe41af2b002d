// What the queue calls of the subsystems above it, which it may not include:
// the sync side of the ingest sources and the due checks of export rules.
// The application plugs the real ones in at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "jobs/rule_scope.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::jobs {

class SyncSources {
 public:
  virtual ~SyncSources() = default;
  // The source kinds that have a sync adapter.
  virtual std::vector<store::SourceKind> synced_kinds() const = 0;
  // Queues a sync job for the source; takes the archive lock itself.
  virtual Result<std::string> enqueue_source_sync(std::string_view source_id) = 0;
};

// An export or filing rule as the scheduler judges it.
struct ScheduledRule {
  std::string id;
  std::string kind;  // "export" or "file"
  std::optional<std::string> dest_dir;
  std::vector<std::string> formats;
  bool backfilled = false;
  bool paused = false;
  std::optional<std::string> paused_reason;
  std::optional<int64_t> last_sweep_at;
  int64_t created_at = 0;
  // Which notes the rule is about; the scheduler turns it into SQL itself.
  RuleScope scope;
};

class ExportScheduling {
 public:
  virtual ~ExportScheduling() = default;
  // Every rule, oldest first. Runs on the caller's connection and transaction.
  virtual Result<std::vector<ScheduledRule>> load_rules(store::Connection& conn) = 0;
  // Whether a ready, live document in the rule's scope (created after
  // `after` when `only_after`) is waiting for the filing rule.
  virtual Result<bool> has_filing_candidates(store::Connection& conn, const ScheduledRule& rule,
                                             bool only_after, int64_t after) = 0;
  // Queues an ordinary run, or returns the id of the live one.
  virtual Result<std::string> enqueue_export_job(store::Connection& conn,
                                                 const ScheduledRule& rule) = 0;
};

}  // namespace bm::jobs
