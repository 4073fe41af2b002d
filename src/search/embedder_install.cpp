// The installation: the own-server branch measures the server outside every
// lock; the local branch loads under the change lock. Either activates under
// the change lock only while its generation is still the newest.
#include "search/embedder_install.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "search/own_server_embedder.h"
#include "search/vector_arm.h"
#include "search/vector_mirror.h"
#include "search/vector_store.h"
#include "store/endpoints.h"
#include "store/lock_windows.h"
#include "store/settings_kv.h"
#include "store/settings_store.h"
#include "store/text_trim.h"

namespace bm::search {

namespace {

std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.search"); }

std::atomic<uint64_t>& generation() {
  static std::atomic<uint64_t> g{0};
  return g;
}

std::string trimmed(std::string_view s) { return std::string(store::trim_unicode_space(s)); }

// How one installation ended. Unreachable: the chosen server did not answer
// its measuring request as it should, which a server that is still starting
// (or away for a while) does; worth trying again by itself.
enum class InstallEnd { Live, Off, Unreachable };

// Clears the slots when `mine` is still the newest installation, keeping
// why for search_capabilities, since the log is not where a user looks.
void clear_if_current(uint64_t mine, const AppError* why = nullptr) {
  std::lock_guard guard(embedder_change_lock());
  if (generation().load() != mine) return;
  clear_installed_embedder();
  if (why) record_vector_arm_error(*why);
}

Result<InstallEnd> activate_if_current(store::ArchiveDb& archive, uint64_t mine, EmbedderHandle embedder,
                                       ActiveEmbedder active) {
  if (generation().load() != mine) {
    logger()->info("a newer embedder installation is under way; this one is dropped");
    return InstallEnd::Off;
  }
  BM_TRY_STATUS(activate_embedder(archive, std::move(embedder), std::move(active)));
  // The reason the arm was off no longer holds.
  clear_vector_arm_error();
  return InstallEnd::Live;
}

Result<InstallEnd> own_server_branch(store::ArchiveDb& archive, const store::Settings& settings,
                                     const InstallServices& services, uint64_t mine) {
  auto off = [&](const char* warning, const AppError& error, InstallEnd end = InstallEnd::Off) -> Result<InstallEnd> {
    logger()->warn("{} error={}", warning, error.message());
    clear_if_current(mine, &error);
    return end;
  };
  if (!settings.embed_endpoint_id)
    return off("no embedding server is chosen; the vector arm is off",
               AppError::msg("No model server is chosen. Pick one in Settings → Answering."));
  const store::ModelEndpoint* chosen = nullptr;
  for (const auto& ep : settings.model_endpoints)
    if (ep.id == *settings.embed_endpoint_id) chosen = &ep;
  if (!chosen)
    return off("no embedding server is chosen; the vector arm is off",
               AppError::msg("That model server is no longer set up. Pick one in Settings → Answering."));
  store::ModelEndpoint endpoint = *chosen;
  std::string base = trimmed(endpoint.base_url);
  std::string model = trimmed(endpoint.embed_model);
  if (endpoint.embedding && !endpoint.embedding->supported && trimmed(endpoint.embedding->base_url) == base &&
      trimmed(endpoint.embedding->model) == model)
    return off("the chosen embedding server serves no /embeddings",
               AppError::msg(fmt::format(
                   "The last check found no /embeddings at {} — it serves chat only, which is normal for "
                   "MLX-LM. Choose a server that can embed in Settings → Search, or check the connection again.",
                   base)));

  const char* unreachable = "the embedding server could not be reached; the vector arm is off and existing vectors are unchanged";
  auto address = store::endpoints::classify(endpoint.base_url);
  if (!address) return off(unreachable, address.error());
  if (model.empty())
    return off(unreachable, AppError::msg("No embedding model is set for this server. Type the one it serves in "
                                          "Settings → Search."));
  if (!services.secrets) return off(unreachable, AppError::keyring("no secret store"));
  auto dims = measure_own_server(*address, endpoint.id, model, *services.secrets);
  if (!dims) return off(unreachable, dims.error(), InstallEnd::Unreachable);

  auto klass = address->klass;
  auto embedder = std::make_shared<OwnServerEmbedder>(std::move(endpoint), std::move(*address), model, *dims,
                                                      services.secrets);
  std::lock_guard guard(embedder_change_lock());
  return activate_if_current(archive, mine, embedder, ActiveOwnServer{embedder, klass});
}

Result<InstallEnd> local_branch(store::ArchiveDb& archive, const InstallServices& services, uint64_t mine) {
  // The server is no longer used while the local model loads.
  if (std::holds_alternative<ActiveOwnServer>(active_embedder())) clear_if_current(mine);
  std::lock_guard guard(embedder_change_lock());
  // Why a server chosen before was out of reach says nothing about this model.
  if (generation().load() == mine) clear_vector_arm_error();
  std::optional<std::filesystem::path> models;
  if (services.models_dir)
    if (auto dir = services.models_dir()) models = *dir;
  const EmbedModelSpec* spec = nullptr;
  if (models)
    for (const auto& entry : services.catalogue)
      if (embed_model_installed(entry, *models)) {
        spec = &entry;
        break;
      }
  if (!spec || !services.load_local) {
    logger()->info("embedding weights are not installed; search will run on its text arms only");
    return InstallEnd::Off;
  }
  auto loaded = services.load_local(*spec, *models);
  if (!loaded) {
    logger()->error("could not load the selected embedding model; existing vector state is unchanged error={} model={}",
                    loaded.error().message(), spec->id);
    return InstallEnd::Off;
  }
  return activate_if_current(archive, mine, *loaded, ActiveLocal{spec->id});
}

Result<InstallEnd> install_with_generation(store::ArchiveDb& archive, const InstallServices& services,
                                           uint64_t mine) {
  store::Settings settings;
  {
    auto lock = archive.lock();
    BM_TRY(settings, store::load_settings(*lock));
  }
  if (settings.embed_provider == store::EmbedProviderKind::OwnServer) return own_server_branch(archive, settings, services, mine);
  return local_branch(archive, services, mine);
}

}  // namespace

std::mutex& embedder_change_lock() {
  static std::mutex lock;
  return lock;
}

uint64_t install_generation() { return generation().load(); }

namespace {

// Vectors deleted under one hold of the archive lock while a new model
// empties the stores: a row of the vector index costs about 0.1 ms to delete.
constexpr int64_t kClearWindow = 32;
// The log tells how far the clearing is at most this often.
constexpr auto kClearLogEvery = std::chrono::seconds(5);

Result<bool> identity_differs(store::Connection& conn, std::string_view model_id, std::string_view fingerprint,
                              size_t dims) {
  BM_TRY(auto stored_model, store::meta_get(conn, "embed_model"));
  BM_TRY(auto stored_fp, store::meta_get(conn, "embed_model_fingerprint"));
  BM_TRY(auto width, vec_index_width(conn));
  return !(stored_model == model_id && stored_fp == fingerprint && width == dims);
}

// The next stored vectors of either store, by chunk id.
Result<std::vector<int64_t>> next_stored_vectors(store::Connection& conn) {
  std::vector<int64_t> ids;
  // The index's own rowid table, since asking the index reads every vector.
  for (const char* sql : {"SELECT chunk_id FROM chunk_vec_blob ORDER BY chunk_id LIMIT ?1",
                          "SELECT rowid FROM vec_chunks_rowids ORDER BY rowid LIMIT ?1"}) {
    BM_TRY(auto st, conn.cached(sql));
    st.bind(1, kClearWindow);
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      ids.push_back(st.col_i64(0));
    }
    if (!ids.empty()) break;
  }
  return ids;
}

// Emptying both stores in one statement held the archive for as long as
// deleting every vector takes (minutes at 100,000 notes, with every command
// waiting). Meta first names no model, so neither search nor an embed batch
// uses what is left; then the vectors go a window at a time, each in its own
// hold and transaction with a pause as long as the hold after it, and the log
// says how far it is. A run cut short leaves meta naming no model, so the
// next activation goes on with it.
Status clear_vectors_in_windows(store::ArchiveDb& archive, std::string_view model_id) {
  auto log = logger();
  int64_t total = 0;
  {
    auto lock = archive.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY_STATUS(store::meta_set(*lock, "embed_model", ""));
    BM_TRY_STATUS(store::meta_set(*lock, "embed_model_fingerprint", ""));
    BM_TRY(auto n, lock->query_i64("SELECT count(*) FROM vec_chunks_rowids"));
    total = n.value_or(0);
    BM_TRY_STATUS(tx.commit());
  }
  if (total == 0) return {};
  log->info("embedder changed; clearing the stored vectors model={} vectors={}", model_id, total);
  int64_t cleared = 0;
  bm::log::ProgressPace pace(kClearLogEvery);
  BM_TRY_STATUS(store::run_in_lock_windows(archive, [&](store::Connection& conn) -> Result<bool> {
    BM_TRY(auto ids, next_stored_vectors(conn));
    if (ids.empty()) return false;
    BM_TRY(auto tx, conn.begin());
    BM_TRY_STATUS(delete_chunk_vectors(conn, ids));
    BM_TRY_STATUS(tx.commit());
    cleared += static_cast<int64_t>(ids.size());
    if (pace.due()) {
      log->info("clearing the stored vectors cleared={} of={}", cleared, std::max(cleared, total));
    }
    return true;
  }));
  log->info("stored vectors cleared vectors={}", cleared);
  return {};
}

}  // namespace

Result<bool> sync_embed_model_meta(store::Connection& conn, std::string_view model_id,
                                   std::string_view fingerprint, size_t dims) {
  BM_TRY(bool differs, identity_differs(conn, model_id, fingerprint, dims));
  if (!differs) return false;
  note_vectors_replaced(conn);
  BM_TRY(auto width, vec_index_width(conn));
  if (width) BM_TRY_STATUS(conn.exec("DELETE FROM vec_chunks"));
  BM_TRY_STATUS(conn.exec("DELETE FROM chunk_vec_blob"));
  if (width != dims)
    BM_TRY_STATUS(conn.exec(fmt::format(
        "DROP TABLE IF EXISTS vec_chunks;\n         CREATE VIRTUAL TABLE vec_chunks USING vec0(\n           chunk_id "
        "INTEGER PRIMARY KEY,\n           embedding float[{}]\n         );\n         DELETE FROM chunk_vec_blob;",
        dims)));
  BM_TRY_STATUS(store::meta_set(conn, "embed_model", model_id));
  BM_TRY_STATUS(store::meta_set(conn, "embed_model_fingerprint", fingerprint));
  BM_TRY_STATUS(store::meta_set_i64(conn, "embed_dims", static_cast<int64_t>(dims)));
  return true;
}

Status activate_embedder(store::ArchiveDb& archive, EmbedderHandle embedder, ActiveEmbedder active) {
  bool differs = false;
  {
    auto lock = archive.lock();
    BM_TRY(differs, identity_differs(*lock, embedder->model_id(), embedder->fingerprint(), embedder->dims()));
  }
  if (differs) BM_TRY_STATUS(clear_vectors_in_windows(archive, embedder->model_id()));
  {
    auto lock = archive.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY(bool changed, sync_embed_model_meta(*lock, embedder->model_id(), embedder->fingerprint(), embedder->dims()));
    BM_TRY_STATUS(tx.commit());
    if (changed) logger()->info("embedder changed; stored vectors were cleared model={}", embedder->model_id());
  }
  logger()->info("vector search arm enabled model={} dims={}", embedder->model_id(), embedder->dims());
  install_embedder(std::move(active), std::move(embedder));
  return {};
}

void clear_installed_embedder() { install_embedder(ActiveEmbedder{}, nullptr); }

Result<bool> install_embedder(store::ArchiveDb& archive, const InstallServices& services) {
  BM_TRY(InstallEnd end, install_with_generation(archive, services, ++generation()));
  return end == InstallEnd::Live;
}

EmbedderInstaller::~EmbedderInstaller() {
  {
    std::lock_guard guard(retry_lock_);
    stopping_ = true;
    retry_timer_.cancel();
  }
  pool_.join();
}

void EmbedderInstaller::schedule(store::ArchiveDbPtr archive) {
  uint64_t mine = ++generation();
  asio::post(pool_, [this, archive = std::move(archive), mine] { run(archive, mine, retry_pause_first_); });
}

void EmbedderInstaller::run(const store::ArchiveDbPtr& archive, uint64_t mine,
                            std::chrono::steady_clock::duration pause) {
  if (generation().load() != mine) return;
  auto outcome = install_with_generation(*archive, services_, mine);
  // The branch that left the arm off has said why (no server chosen, no
  // weights installed, a server out of reach): a launch changed no setting.
  if (generation().load() != mine) {
    logger()->info("a newer embedder installation is under way; this one is dropped");
    return;
  }
  if (!outcome)
    logger()->error("could not install the chosen embedder error={}", outcome.error().message());
  else if (*outcome == InstallEnd::Live)
    logger()->info("the vector arm is live");
  if (outcome && *outcome == InstallEnd::Unreachable) retry_later(archive, mine, pause);
}

// A server down at launch (or while the choice changed) would otherwise leave
// meaning search off until the next start. The same generation is tried
// again, so a newer choice in the meantime ends the retries.
void EmbedderInstaller::retry_later(const store::ArchiveDbPtr& archive, uint64_t mine,
                                    std::chrono::steady_clock::duration pause) {
  std::lock_guard guard(retry_lock_);
  if (stopping_) return;
  logger()->info("the embedding server is tried again in {} s",
                 std::chrono::duration_cast<std::chrono::seconds>(pause).count());
  auto next = std::min(pause * 2, std::max(kInstallRetryPauseMax, retry_pause_first_));
  retry_timer_.expires_after(pause);
  retry_timer_.async_wait([this, archive, mine, next](const std::error_code& ec) {
    if (!ec) run(archive, mine, next);
  });
}

void EmbedderInstaller::wait() {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(pool_, [&done] { done.set_value(); });
  f.wait();
}

}  // namespace bm::search
