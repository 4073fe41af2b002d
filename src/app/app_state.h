// The values that outlive one command: AppState, which every command reads,
// and the smaller registered values beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/recorder_commands.h"
#include "core/blocking_pool.h"
#include "jobs/worker_stop.h"
#include "jobs/workers.h"
#include "store/archive_db.h"
#include "store/launch_upkeep.h"

namespace bm::app {

// Running answers by request id, each with the flag ask_cancel sets.
class AnswerRequests {
 public:
  std::shared_ptr<std::atomic<bool>> add(const std::string& request_id);
  void remove(const std::string& request_id);
  // Sets the flag of a running answer; false when none has that id.
  bool cancel(const std::string& request_id);
  // Sets every running answer's flag (the program is closing); an answer
  // added after it begins cancelled.
  void cancel_all();
  size_t size() const;
  // Waits until no answer runs, at most `limit`; true when none does.
  bool wait_empty_for(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable empty_cv_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

// A model answer that no ask_start started (a summary, an edit proposal),
// counted among the running answers while it lives, so the program's end
// gives it the answers' time and then cancels it.
class RunningAnswer {
 public:
  explicit RunningAnswer(std::shared_ptr<AnswerRequests> requests);
  ~RunningAnswer();
  RunningAnswer(const RunningAnswer&) = delete;
  RunningAnswer& operator=(const RunningAnswer&) = delete;
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  std::shared_ptr<AnswerRequests> requests_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The background workers setup starts. Stopping sets their stop flag and
// joins every loop, so the program ends with none of them mid-write.
class BackgroundWork {
 public:
  explicit BackgroundWork(std::shared_ptr<jobs::WorkerStop> stop) : stop_(std::move(stop)) {}
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { stop_and_join(); }

  const std::shared_ptr<jobs::WorkerStop>& stop_flag() const { return stop_; }
  void adopt(std::unique_ptr<jobs::WorkerSet> workers);
  // Sets the flag and joins; later calls do nothing.
  void stop_and_join();

 private:
  std::shared_ptr<jobs::WorkerStop> stop_;
  std::mutex mu_;
  std::unique_ptr<jobs::WorkerSet> workers_;
};

struct AppState {
  std::filesystem::path media_folder;
  // The program's stop, the flag the background workers read: set as the
  // program closes, and every long wait that is not an answer obeys it.
  std::shared_ptr<jobs::WorkerStop> stop = std::make_shared<jobs::WorkerStop>();
  std::shared_ptr<AnswerRequests> answer_requests = std::make_shared<AnswerRequests>();
  // Where answers run while they stream; joined when the program ends.
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  store::ArchiveDbPtr archive;
  // The first library page and source list, taken once each.
  std::shared_ptr<store::LaunchCache> warm_start = std::make_shared<store::LaunchCache>();
  // The workers setup started; stopped when the shell's loop ends.
  std::shared_ptr<BackgroundWork> background;
  // The recorder, made by the first recorder command that finds the helper.
  std::shared_ptr<audio::RecorderSlot> recorder = std::make_shared<audio::RecorderSlot>();
};

std::shared_ptr<AppState> new_app_state(store::ArchiveDbPtr archive,
                                        std::filesystem::path media_folder,
                                        std::shared_ptr<BackgroundWork> background = nullptr);

// Ends what still waits as the program closes: the stop reaches every
// transfer, helper child and job body at once; running answers get `grace`
// to finish and are then cancelled. `commands_settle`, when given, is
// called first with the grace and returns once the commands already taken
// have run their course (so an answer a command was about to start is
// running, and counted) or the time it was given is spent; what it used
// comes out of the answers' time. Later calls find nothing left to end.
void stop_waits(AppState& state, std::chrono::milliseconds grace,
                const std::function<void(std::chrono::milliseconds)>& commands_settle = {});

// Why the Quick Add shortcut could not be registered, when it could not.
class ClipShortcutError {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// The flag the background workers watch; set when the program ends.
struct WorkerStop {
  std::shared_ptr<jobs::WorkerStop> flag = std::make_shared<jobs::WorkerStop>();
};

}  // namespace bm::app
