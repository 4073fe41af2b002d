// Choosing, measuring and activating the one installed embedder (the local
// model or the user's own server), and the identity in meta that decides when
// every stored vector must go because another model made it. Installations are
// numbered: each takes a generation at its start and activates (or clears the
// slots) only while that generation is still the newest, so an older
// installation that ends last never replaces a newer one.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/app_error.h"
#include "search/embed_models.h"
#include "search/embedder.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::search {

// What an installation needs besides the archive.
struct InstallServices {
  std::shared_ptr<store::SecretStore> secrets;
  // The local models in preference order, and where their files live.
  std::vector<EmbedModelSpec> catalogue = embed_model_catalogue();
  std::function<Result<std::filesystem::path>()> models_dir;
  // Loads one catalogue entry (load_local_embedder in the program).
  std::function<Result<EmbedderHandle>(const EmbedModelSpec&, const std::filesystem::path& models_dir)> load_local;
};

// The embedder change lock: held while the slots and meta change, and by the
// embed job from reading the slot through its prepare step. Taken before the
// archive lock, never after it.
std::mutex& embedder_change_lock();

// True when the stored vectors were thrown away (model, fingerprint or the
// declared width of vec_chunks differ); false when they still match. Runs in
// the caller's transaction.
Result<bool> sync_embed_model_meta(store::Connection& conn, std::string_view model_id,
                                   std::string_view fingerprint, size_t dims);

// Records the identity (one transaction) and fills both slots. The caller
// holds the change lock.
Status activate_embedder(store::ArchiveDb& archive, EmbedderHandle embedder, ActiveEmbedder active);
// Empties both slots; vectors and meta stay.
void clear_installed_embedder();

// Installs the embedder the settings name, now, on the calling (blocking)
// thread: true when the vector arm is live, false when there is none. Errors
// come only from reading the settings and from activation.
Result<bool> install_embedder(store::ArchiveDb& archive, const InstallServices& services);

// The pause before a scheduled installation whose server could not be
// measured is tried again: a minute, doubling up to half an hour (the pace of
// the embed worker's own retries).
inline constexpr std::chrono::steady_clock::duration kInstallRetryPauseFirst = std::chrono::minutes(1);
inline constexpr std::chrono::steady_clock::duration kInstallRetryPauseMax = std::chrono::minutes(30);

// Runs scheduled installations on a thread of its own; dropping it cancels a
// planned retry and waits for the installation running.
class EmbedderInstaller {
 public:
  explicit EmbedderInstaller(InstallServices services,
                             std::chrono::steady_clock::duration retry_pause_first = kInstallRetryPauseFirst)
      : services_(std::move(services)), retry_pause_first_(retry_pause_first) {}
  ~EmbedderInstaller();
  // Takes a new generation and returns at once; a task whose generation is
  // no longer the newest when it starts does nothing. When the chosen server
  // cannot be measured, the same generation is tried again after a pause
  // that doubles from `retry_pause_first`, until it goes live or a newer
  // installation is scheduled.
  void schedule(store::ArchiveDbPtr archive);
  const InstallServices& services() const { return services_; }
  // Waits for everything scheduled so far, not for a planned retry (tests).
  void wait();

 private:
  void run(const store::ArchiveDbPtr& archive, uint64_t mine, std::chrono::steady_clock::duration pause);
  void retry_later(const store::ArchiveDbPtr& archive, uint64_t mine, std::chrono::steady_clock::duration pause);

  InstallServices services_;
  const std::chrono::steady_clock::duration retry_pause_first_;
  asio::thread_pool pool_{1};
  // The timer and the flag are touched by the pool's thread (planning a
  // retry) and by the destructor (cancelling it), under retry_lock_.
  std::mutex retry_lock_;
  bool stopping_ = false;
  asio::steady_timer retry_timer_{pool_.get_executor()};
};

// The generation counter, for tests.
uint64_t install_generation();

}  // namespace bm::search
