// Sources list, per-source switches and choices, syncs and sending permissions.
#include "settings/source_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "ingest/ingest_job.h"
#include "search/vector_store.h"
#include "store/sources.h"

namespace bm::settings {

namespace {

// Serves the sources view by wrapping store and ingest calls in the archive lock, handing most
// errors back to the caller unchanged. Reads copy rows out under the lock and build their answer
// after releasing it. Per-source choices share one helper that rewrites a source's config, while
// the permission switches are columns written in a single transaction. Committing those can start
// a vector sweep on the pool, whose outcome reaches only the log.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.settings"); }

Json sources_json(const std::vector<store::Source>& sources) {
  Json out = Json::array();
  for (const auto& s : sources) out.push_back(store::source_to_json(s));
  return out;
}

// Read, change and write one source's config under one hold of the lock, so
// no other writer's change to it is lost in between. A config that is not an
// object is dropped.
template <typename Change>
Status change_source_config(store::ArchiveDb& db, std::string_view source_id, Change change) {
  auto lock = db.lock();
  BM_TRY(auto source, store::get_source(*lock, source_id));
  // The whole object is written back, so keys that `change` leaves alone survive: {"a":1} with
  // pick mode switched on is stored as {"a":1,"pick_what_to_sync":true}.
  Json config = source.config.is_object() ? source.config : Json::object();
  change(config);
  return store::set_source_config(*lock, source_id, config);
}

}  // namespace

Result<Json> sources_list(store::ArchiveDb& db, store::LaunchCache& warm_start) {
  if (auto prefetched = warm_start.take_sources()) return sources_json(*prefetched);
  // Declared outside the block so that the rows outlive the lock and the JSON is built without
  // holding it.
  std::vector<store::Source> sources;
  {
    auto lock = db.read();
    BM_TRY(sources, store::list_source_rows(*lock));
  }
  return sources_json(sources);
}

Status source_set_enabled(store::ArchiveDb& db, std::string_view source_id, bool enabled) {
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY_STATUS(store::set_source_enabled(*lock, source_id, enabled));
  // A failed COMMIT leaves `tx` open, and dropping it rolls back.
  return tx.commit();
}

Status source_rename(store::ArchiveDb& db, std::string_view source_id, std::string_view name) {
  auto lock = db.lock();
  return store::set_source_display_name(*lock, source_id, name);
}

Status source_set_pick_mode(store::ArchiveDb& db, std::string_view source_id, bool on) {
  return change_source_config(db, source_id, [on](Json& config) { config["pick_what_to_sync"] = on; });
}

Status source_set_provider(store::ArchiveDb& db, std::string_view source_id, std::string_view which,
                           const std::optional<std::string>& provider) {
  // The key is settled before any lock is taken, so an unknown `which` returns without reading the
  // source.
  std::string key;
  if (which == "transcribe")
    key = "transcribe_provider";
  else if (which == "whisper")
    key = "whisper_model";
  else
    return fail(AppError::msg(fmt::format("there is no {} provider to set", which)));
  return change_source_config(db, source_id, [&](Json& config) {
    if (provider)
      config[key] = *provider;
    else
      config.erase(key);
  });
}

Result<std::vector<std::string>> sync_all(ingest::SourceRegistry& registry) {
  // A snapshot: the lock is released before anything is queued, and a switch flipped after this
  // read is not noticed by the loop below.
  std::vector<store::Source> sources;
  {
    // Only switches and kinds are needed: the note counts cost ~10 ms a
    // source at 100,000 notes.
    auto lock = registry.db().lock();
    BM_TRY(sources, store::list_sources_uncounted(*lock));
  }
  const auto kinds = ingest::synced_kinds(registry);
  std::vector<std::string> jobs;
  for (const auto& source : sources) {
    if (!source.enabled || std::find(kinds.begin(), kinds.end(), source.kind) == kinds.end()) continue;
    // A failure returns the error alone; the ids gathered so far do not reach the caller.
    BM_TRY(auto id, ingest::enqueue_source_sync(registry, source.id));
    jobs.push_back(std::move(id));
  }
  return jobs;
}

Status source_set_consent(const store::ArchiveDbPtr& db, std::string_view source_id,
                          const SourceConsent& consent, BlockingPool& pool,
                          const search::ActiveEmbedder& active) {
  {
    auto lock = db->lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY_STATUS(store::update_cloud_consent(*lock, source_id, consent.cloud_transcribe, consent.cloud_answer,
                                              consent.cloud_narrate));
    // Each statement takes the source id as ?1 and the switch as ?2, the order in which bind_all
    // passes them below.
    const std::pair<const char*, bool> single[] = {
        {"UPDATE sources SET own_server_answer = ?2 WHERE id = ?1", consent.own_server_answer},
        {"UPDATE sources SET own_server_transcribe = ?2 WHERE id = ?1", consent.own_server_transcribe},
        {"UPDATE sources SET own_server_embed = ?2 WHERE id = ?1", consent.own_server_embed},
        {"UPDATE sources SET cloud_embed = ?2 WHERE id = ?1", consent.cloud_embed},
    };
    for (const auto& [sql, on] : single) {
      BM_TRY(auto st, lock->cached(sql));
      st.bind_all(source_id, on);
      BM_TRY_STATUS(st.run());
    }
    // Committed, and the lock released, before the sweep is spawned, so that it works from the new
    // switches. The task captures `db` and `active` by value because it can run after this call
    // has returned and the caller's references are gone.
    BM_TRY_STATUS(tx.commit());
  }
  // Only the user's own server holds vectors that a permission governs.
  if (std::holds_alternative<search::ActiveOwnServer>(active))
    pool.spawn([db, active] { drop_vectors_after_consent_change(*db, active); });
  // Success means the switches are stored; the sweep may not have started yet.
  return {};
}

// Runs as a pool task with no caller waiting for a result, so an error ends in the log and the
// stored permissions stand.
void drop_vectors_after_consent_change(store::ArchiveDb& db, const search::ActiveEmbedder& active) {
  auto dropped = search::sweep_ineligible_vectors(db, active);
  if (!dropped) {
    logger()->error("could not drop vectors after a consent change error={}", dropped.error().message());
    return;
  }
  if (*dropped > 0) logger()->info("dropped vectors for a source that may no longer be read vectors={}", *dropped);
}

}  // namespace bm::settings
