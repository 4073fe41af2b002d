// The values that outlive one command: AppState, which every command reads,
// and the smaller registered values beside it.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "jobs/worker_stop.h"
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
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

struct AppState {
  std::filesystem::path media_folder;
  std::shared_ptr<AnswerRequests> answer_requests = std::make_shared<AnswerRequests>();
  store::ArchiveDbPtr archive;
  // The first library page and source list, taken once each.
  std::shared_ptr<store::LaunchCache> warm_start = std::make_shared<store::LaunchCache>();
};

std::shared_ptr<AppState> new_app_state(store::ArchiveDbPtr archive,
                                        std::filesystem::path media_folder);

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

// The flag the background workers watch; nothing in the program sets it.
struct WorkerStop {
  std::shared_ptr<jobs::WorkerStop> flag = std::make_shared<jobs::WorkerStop>();
};

}  // namespace bm::app
