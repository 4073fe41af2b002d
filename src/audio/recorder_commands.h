// The recorder's front-end commands: finding the helper once per process
// (the recorder slot), start and stop of recordings and Quick Add clips with
// their import, cancel, status, devices and permissions.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/recorder.h"
#include "core/app_error.h"
#include "core/json.h"
#include "store/archive_db.h"

namespace bm::audio {

// The process's one Recorder, made by the first successful look-up. A failed
// look-up leaves it empty (nothing is cached), so a corrected
// BRINDLEMOOR_SIDECAR works without a restart; once filled it is never
// looked at again.
class RecorderSlot {
 public:
  explicit RecorderSlot(RecorderTimings timings = {}) : timings_(timings) {}
  // The Recorder, made on first use: the helper named by BRINDLEMOOR_SIDECAR
  // when set, else the one beside the program; the recordings folder made.
  Result<std::shared_ptr<Recorder>> locate();

 private:
  RecorderTimings timings_;
  std::mutex mu_;
  std::shared_ptr<Recorder> recorder_;
};

// Clips of at most this long land in the clips folder.
inline constexpr int64_t kClipMaxMs = 60'000;

struct RecorderArchive {
  store::ArchiveDb& db;
  std::filesystem::path media;
};

Status recorder_start(RecorderSlot& slot, const std::optional<std::string>& source,
                      const std::optional<std::string>& device_uid, const std::optional<std::string>& title,
                      RecorderEventSink sink);
Status clip_recorder_start(RecorderSlot& slot, const std::optional<std::string>& source,
                           const std::optional<std::string>& device_uid, RecorderEventSink sink);
// The new note's id, or null when nothing was captured.
Result<Json> recorder_stop(RecorderSlot& slot, const RecorderArchive& archive);
// {"docId", "durationMs", "isClip"} or null.
Result<Json> quick_add_recorder_stop(RecorderSlot& slot, const RecorderArchive& archive);
// Stops, then deletes the file; nothing reaches the archive.
Status recorder_cancel(RecorderSlot& slot);
Result<Json> recorder_status(RecorderSlot& slot);
Result<Json> recorder_devices(RecorderSlot& slot);
Result<Json> recorder_permissions(RecorderSlot& slot);
Result<Json> recorder_request_microphone(RecorderSlot& slot);

}  // namespace bm::audio
