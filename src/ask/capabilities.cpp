// search_capabilities and citation_resolve: each slot is read under its own
// lock just long enough to copy it, never two at once.
#include "ask/capabilities.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "ask/ask_engine.h"
#include "search/chunk_counts.h"
#include "search/embed_job.h"
#include "search/embedder.h"
#include "search/passages.h"
#include "search/vector_arm.h"
#include "store/settings_kv.h"

namespace bm::ask {

// Gathers the answer in three steps: the stored chunk total, the embedder in use, then the
// exclusion and pending counts that depend on that embedder. The steps are separate reads, so an
// import finishing between them can show in one figure and not another.
Result<Json> search_capabilities(store::ArchiveDb& archive) {
  bool vector_arm = search::installed_embedder() != nullptr;
  int64_t chunk_count = 0;
  {
    auto lock = archive.read();
    auto n = store::meta_get_i64(*lock, "chunk_count");
    // A failed read and a missing key both leave the count at 0, whereas a failure in the later
    // reads ends the whole command with its error.
    if (n && *n) chunk_count = **n;
  }
  search::ActiveEmbedder active = search::active_embedder();
  // Stays null when neither case below matches, or when the local one has nothing installed; the
  // reply then gives 384 dimensions and a null model.
  search::EmbedderHandle handle;
  bool remote = false;
  if (auto* own = std::get_if<search::ActiveOwnServer>(&active)) {
    handle = own->embedder;
    remote = true;
  } else if (std::holds_alternative<search::ActiveLocal>(active)) {
    handle = search::installed_embedder();
  }

  // The counts the archive keeps, read in one snapshot past the writer, so
  // an import's writes never hold the answer up.
  Json excluded = Json::array();
  int64_t pending = 0;
  {
    auto lock = archive.read();
    std::optional<search::VectorExclusions> exclusions;
    BM_TRY(exclusions, search::vector_exclusions(*lock, active));
    // With no exclusions the source list stays an empty array, and the pending count below is
    // still taken.
    if (exclusions) {
      BM_TRY(auto by_source, search::kept_excluded_sources(*lock, *exclusions));
      for (const auto& source : by_source) {
        Json entry = Json::object();
        entry["chunkCount"] = source.chunk_count;
        entry["displayName"] = source.display_name;
        entry["id"] = source.id;
        excluded.push_back(std::move(entry));
      }
    }
    BM_TRY(pending, search::kept_pending_chunks(*lock, exclusions));
  }

  Json out = Json::object();
  out["chunkCount"] = chunk_count;
  out["embedDims"] = handle ? static_cast<int64_t>(handle->dims()) : kDefaultEmbedDims;
  out["embedModel"] = handle ? Json(search::embedder_model_name(*handle)) : Json(nullptr);
  out["excludedSources"] = std::move(excluded);
  out["pendingChunks"] = pending;
  out["remote"] = remote;
  out["vectorArm"] = vector_arm;
  out["vectorArmError"] = json_opt(search::last_vector_arm_error());
  return out;
}

Result<Json> citation_resolve(store::ArchiveDb& archive, int64_t chunk_id) {
  // Declared outside the block so the row outlives the lock and is converted after its release.
  std::vector<search::PassageRow> rows;
  {
    auto lock = archive.read();
    BM_TRY(rows, search::query_passages(*lock, {chunk_id}));
  }
  // Must come before front(), which is undefined on an empty vector; an unmatched id 42 gives
  // "chunk 42".
  if (rows.empty()) return fail(AppError::not_found(fmt::format("chunk {}", chunk_id)));
  return excerpt_to_json(search::to_passage(std::move(rows.front())));
}

}  // namespace bm::ask
