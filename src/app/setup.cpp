// The setup sequence. Six failures end the start (archive, vector extension,
// media folder before recovery and before the workers, requeueing jobs,
// settings); every other failure is logged and the start goes on.
#include "app/setup.h"

#include "app/data_dir_lock.h"
#include "core/log.h"
#include "store/archive_open.h"
#include "store/data_dir.h"
#include "store/vector_extension.h"

namespace bm::app {

namespace {
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.app.setup"); }
}  // namespace

Result<int64_t> requeue_interrupted_jobs(store::ArchiveDb& db) {
  auto lock = db.lock();
  BM_TRY_STATUS(lock->exec("UPDATE jobs SET state='queued', started_at=NULL WHERE state='running'"));
  return lock->changes();
}

Status setup_app(shell::Shell& shell, StateRegistry& states, const SetupHooks& hooks,
                 std::chrono::steady_clock::time_point launched) {
  auto log = logger();

  // One running copy per data directory: a second copy stops here, before it
  // touches the archive. The lock lives as long as the registry.
  BM_TRY(auto data_dir, store::resolve_data_dir());
  BM_TRY(DataDirLock dir_lock, DataDirLock::acquire(data_dir));
  states.manage(std::make_shared<DataDirLock>(std::move(dir_lock)));

  // 1. Media folder for the page.
  if (auto media = store::media_dir(); media) {
    if (auto s = shell.allow_asset_root(*media); !s)
      log->error("media is outside the asset scope; page images will not load error={} dir={}",
                 s.error().message(), media->string());
    else
      log->info("media readable by the webview dir={}", media->string());
  } else {
    log->error("no media directory to allow error={}", media.error().message());
  }

  // 2. The archive.
  BM_TRY(store::ArchiveDbPtr archive, store::open_archive());

  // 3.
  states.manage(std::make_shared<ClipShortcutError>());

  // 4.
  BM_TRY(std::string vec_version, store::check_vector_extension(*archive));
  log->info("vector extension ready sqlite_vec={}", vec_version);

  // 5. Interrupted recordings.
  if (auto recordings = store::recordings_dir(); !recordings) {
    log->warn("no recorder scratch directory error={}", recordings.error().message());
  } else {
    BM_TRY(auto media, store::media_dir());
    if (hooks.recover_interrupted_recordings) {
      auto recovered = hooks.recover_interrupted_recordings(archive, media, *recordings, states);
      if (!recovered)
        log->error("recording recovery failed error={}", recovered.error().message());
      else if (*recovered > 0)
        log->info("recovered interrupted recordings recordings={}", *recovered);
    }
  }

  // 6. Missing durations.
  if (hooks.repair_missing_durations) {
    auto media = store::media_dir();
    auto repaired = media ? hooks.repair_missing_durations(*archive, *media)
                          : Result<int64_t>(std::unexpected(media.error()));
    if (!repaired)
      log->warn("duration backfill failed error={}", repaired.error().message());
    else if (*repaired > 0)
      log->info("recovered missing durations notes={}", *repaired);
  }

  // 7. Jobs left running.
  BM_TRY(int64_t requeued, requeue_interrupted_jobs(*archive));
  if (requeued > 0) log->info("requeued jobs interrupted by a previous run requeued={}", requeued);

  // 8. Settings.
  SetupSettings settings;
  if (hooks.load_settings) {
    BM_TRY(settings, hooks.load_settings(*archive));
  }

  // 9. Backup exclusion: excluded unless the user asked for backups.
  if (hooks.set_backup_exclusion) {
    if (auto s = hooks.set_backup_exclusion(!settings.time_machine_backup); !s)
      log->warn("the backup choice could not be applied to the data folder error={}", s.error().message());
  }

  // 10-13. The application state and the launch warm-up, then the workers.
  // The warm-up reads the first page and the sources before any worker
  // exists: started first, the workers' own launch steps took the archive
  // lock ahead of it and held the first listing back by up to a tenth of a
  // second at 100,000 notes. A worker that changes a note or a source after
  // it drops what it cached.
  BM_TRY(auto media, store::media_dir());
  WorkerStop stop;
  auto background = std::make_shared<BackgroundWork>(stop.flag);
  states.manage(background);
  auto state = new_app_state(archive, media, background);
  if (hooks.launch_warm_up) {
    if (auto s = hooks.launch_warm_up(*state); !s)
      log->warn("launch warm-up failed; the list will load normally error={}",
                s.error().message());
  }
  if (hooks.start_workers) {
    auto workers = hooks.start_workers(archive, media, stop.flag);
    if (!workers)
      log->error("background workers did not start error={}", workers.error().message());
    else
      background->adopt(std::move(*workers));
  }
  states.manage(std::make_shared<WorkerStop>(stop));

  // 14-15. Registered before the tool server looks them up.
  states.manage(state);
  if (hooks.start_tool_server) hooks.start_tool_server(states, state);

  // 16. Quick Add shortcut.
  if (settings.clip_shortcut_enabled && hooks.register_clip_shortcut) {
    if (auto s = hooks.register_clip_shortcut(settings.clip_shortcut); !s) {
      if (auto holder = states.get<ClipShortcutError>("clipError", "setup"); holder)
        (*holder)->set(s.error().message());
      log->warn("Rizaz global shortcut is unavailable; configure another in Settings error={}",
                s.error().message());
    }
  }

  // 17. Main window, shown last; a failure to show it is dropped.
  if (shell.has_window("main")) (void)shell.show_window("main");
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - launched);
  log->info("ready elapsed_ms={}", elapsed.count());
  return {};
}

}  // namespace bm::app
