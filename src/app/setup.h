// The setup sequence run once when the shell's loop is ready: archive opened
// and migrated, a previous run's leftovers repaired, workers started, the
// application state registered, the main window shown.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/command_call.h"
#include "shell/shell.h"

namespace bm::app {

// The three preferences setup reads.
struct SetupSettings {
  bool time_machine_backup = false;
  bool clip_shortcut_enabled = true;
  std::string clip_shortcut = "CommandOrControl+Shift+Space";
};

// The pieces of other subsystems setup calls. The composition root fills the
// ones built into the program; an empty hook skips its step.
struct SetupHooks {
  // Recordings still being written are left to an importer it registers in
  // the states, which lives as long as they do.
  std::function<Result<size_t>(const store::ArchiveDbPtr&, const std::filesystem::path& media,
                               const std::filesystem::path& recordings, StateRegistry& states)>
      recover_interrupted_recordings;
  std::function<Result<int64_t>(store::ArchiveDb&, const std::filesystem::path& media)>
      repair_missing_durations;
  std::function<Result<SetupSettings>(store::ArchiveDb&)> load_settings;
  std::function<Status(bool exclude)> set_backup_exclusion;
  // The started workers go into AppState's BackgroundWork.
  std::function<Result<std::unique_ptr<jobs::WorkerSet>>(
      store::ArchiveDbPtr, std::filesystem::path media, std::shared_ptr<jobs::WorkerStop> stop)>
      start_workers;
  std::function<Status(AppState&)> launch_warm_up;
  // Registers the tool server with the states and starts it on a thread the
  // server owns and joins.
  std::function<void(StateRegistry&, std::shared_ptr<AppState>)> start_tool_server;
  std::function<Status(const std::string& shortcut)> register_clip_shortcut;
};

// Runs the sequence; the error of a step that ends the start is returned.
// `launched` is when the program started, for the launch-to-ready log line.
Status setup_app(shell::Shell& shell, StateRegistry& states, const SetupHooks& hooks,
                 std::chrono::steady_clock::time_point launched = std::chrono::steady_clock::now());

// Puts jobs left running by a crash back to queued; returns how many.
Result<int64_t> requeue_interrupted_jobs(store::ArchiveDb& db);

}  // namespace bm::app
