// The sources view's commands: the list of sources, switching one on or off,
// its name, its per-source choices (pick mode, transcription provider,
// whisper model), queuing syncs, and the seven sending permissions with the
// clean-up of vectors a withdrawn permission no longer allows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/blocking_pool.h"
#include "core/json.h"
#include "ingest/source_registry.h"
#include "search/embedder.h"
#include "store/archive_db.h"
#include "store/launch_upkeep.h"

namespace bm::settings {

// The list read at launch the first time (taking it out of the cache), the
// archive afterwards; every source in its JSON form, ordered by kind text.
Result<Json> sources_list(store::ArchiveDb& db, store::LaunchCache& warm_start);

// Switches the source in one transaction (the family rule, failure reset and
// sync-job purge included); nothing stays half done on failure. The caller
// tells the front end after it succeeded.
Status source_set_enabled(store::ArchiveDb& db, std::string_view source_id, bool enabled);
Status source_rename(store::ArchiveDb& db, std::string_view source_id, std::string_view name);
// Sets `pick_what_to_sync`; a config that is not an object starts over as {}.
Status source_set_pick_mode(store::ArchiveDb& db, std::string_view source_id, bool on);
// `which` is "transcribe" (key `transcribe_provider`) or "whisper" (key
// `whisper_model`); none removes the key. Any other `which` changes nothing.
Status source_set_provider(store::ArchiveDb& db, std::string_view source_id, std::string_view which,
                           const std::optional<std::string>& provider);

// Queues one sync of every switched-on source whose kind has an adapter, in
// list order; the first failure ends it, and what was queued stays queued.
Result<std::vector<std::string>> sync_all(ingest::SourceRegistry& registry);

// The seven sending permissions in the order the command takes them.
struct SourceConsent {
  bool cloud_transcribe = false;
  bool cloud_answer = false;
  bool cloud_narrate = false;
  bool own_server_answer = false;
  bool own_server_transcribe = false;
  bool own_server_embed = false;
  bool cloud_embed = false;
};

// Writes the seven switches in one transaction. Then, while the user's own
// model server is the active embedder, starts the removal of the vectors its
// permissions no longer allow on `pool` without waiting for it; with the
// local model or none nothing more happens.
Status source_set_consent(const store::ArchiveDbPtr& db, std::string_view source_id,
                          const SourceConsent& consent, BlockingPool& pool,
                          const search::ActiveEmbedder& active);

// The clean-up itself: one transaction, logs only. Does nothing for the
// local model or none.
void drop_vectors_after_consent_change(store::ArchiveDb& db, const search::ActiveEmbedder& active);

}  // namespace bm::settings
