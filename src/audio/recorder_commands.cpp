// The recorder commands over the shared Recorder.
#include "audio/recorder_commands.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "audio/recording_files.h"
#include "core/utf8.h"
#include "store/data_dir.h"
#include "store/folders.h"

namespace bm::audio {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a regular file passes. A directory, a missing path and
// any stat failure all answer false, which locate() turns into a not-found error.
bool regular_file_at(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The lock is held for the whole look-up, so two commands arriving first together still share one
// Recorder. That matters because each Recorder holds its own session, and the rule of one
// recording at a time holds only within one of them.
Result<std::shared_ptr<Recorder>> RecorderSlot::locate() {
  std::lock_guard lock(mu_);
  if (recorder_) return recorder_;
  BM_TRY(fs::path recordings, store::recordings_dir());
  fs::path helper;
  const char* sidecar = std::getenv("BRINDLEMOOR_SIDECAR");
  // A value that is not valid UTF-8 is treated like an unset one and falls through to the bundled
  // helper. A valid value naming no regular file is an error instead, with no fallback.
  if (sidecar && utf8_valid(sidecar)) {
    helper = sidecar;
    if (!regular_file_at(helper)) return fail(AppError::not_found(fmt::format("sidecar at {}", helper.string())));
  } else {
    helper = store::locate_helper_program();
    if (!regular_file_at(helper))
      return fail(AppError::not_found(fmt::format(
          "the helper program brindlemoor-helper at {} (build it with scripts/build from the source folder)",
          helper.string())));
  }
  recorder_ = std::make_shared<Recorder>(helper, recordings, timings_);
  return recorder_;
}

Status recorder_start(RecorderSlot& slot, const std::optional<std::string>& source,
                      const std::optional<std::string>& device_uid, const std::optional<std::string>& title,
                      RecorderEventSink sink) {
  BM_TRY(auto recorder, slot.locate());
  // The fields are filled by position, and device_uid, title and folder_id share one type, so
  // swapping them would still compile. The nullopt is the folder, which makes this an ordinary
  // recording.
  StartRequest request{read_recording_source(source), device_uid, title, std::nullopt, std::move(sink)};
  BM_TRY_STATUS(recorder->start_recording(request));
  return {};
}

Status clip_recorder_start(RecorderSlot& slot, const std::optional<std::string>& source,
                           const std::optional<std::string>& device_uid, RecorderEventSink sink) {
  BM_TRY(auto recorder, slot.locate());
  // Here the nullopt is the title and the clips folder id is given, which selects a clip file.
  StartRequest request{read_recording_source(source), device_uid, std::nullopt,
                       std::string(store::kClipsFolderId), std::move(sink)};
  BM_TRY_STATUS(recorder->start_recording(request));
  return {};
}

Result<Json> recorder_stop(RecorderSlot& slot, const RecorderArchive& archive) {
  BM_TRY(auto recorder, slot.locate());
  BM_TRY(StopOutcome done, recorder->stop_recording());
  BM_TRY(auto imported,
         import_recording(archive.db, archive.media, done.path, done.started_at, done.title, std::nullopt));
  if (!imported) return Json(nullptr);
  return Json(imported->doc_id);
}

Result<Json> quick_add_recorder_stop(RecorderSlot& slot, const RecorderArchive& archive) {
  BM_TRY(auto recorder, slot.locate());
  BM_TRY(StopOutcome done, recorder->stop_recording());
  // The limit is inclusive: 60000 ms is filed as a clip, while 60001 ms is imported with no
  // folder, as recorder_stop does.
  bool is_clip = done.duration_ms <= kClipMaxMs;
  std::optional<std::string_view> folder;
  if (is_clip) folder = store::kClipsFolderId;
  BM_TRY(auto imported, import_recording(archive.db, archive.media, done.path, done.started_at, done.title, folder));
  if (!imported) return Json(nullptr);
  Json o = Json::object();
  o["docId"] = imported->doc_id;
  o["durationMs"] = done.duration_ms;
  o["isClip"] = is_clip;
  return o;
}

// The stop comes first because it ends the helper's writing and supplies the path to delete.
Status recorder_cancel(RecorderSlot& slot) {
  BM_TRY(auto recorder, slot.locate());
  BM_TRY(StopOutcome done, recorder->stop_recording());
  std::error_code ec;
  // Removing a file that is already gone sets no error code, so that case counts as success.
  fs::remove(done.path, ec);
  if (ec) return fail(AppError::io(ec.message()));
  return {};
}

// This goes through locate() too, so a helper that cannot be found gives an error here, not the
// idle status.
Result<Json> recorder_status(RecorderSlot& slot) {
  BM_TRY(auto recorder, slot.locate());
  return recorder->status();
}

// The query runs the helper as a separate process and leaves the recording session alone. The
// first devices event is the answer, and an empty list in it is returned as an empty array, not as
// the error below.
Result<Json> recorder_devices(RecorderSlot& slot) {
  BM_TRY(auto recorder, slot.locate());
  BM_TRY(auto events, run_recorder_query(recorder->helper(), "devices"));
  for (const auto& e : events) {
    if (const auto* d = std::get_if<helper_event::Devices>(&e)) {
      Json list = Json::array();
      for (const auto& device : d->devices) {
        Json o = Json::object();
        o["uid"] = device.uid;
        o["name"] = device.name;
        o["isDefault"] = device.is_default;
        list.push_back(std::move(o));
      }
      return list;
    }
  }
  return fail(AppError::msg("the recorder did not list any input devices"));
}

Result<Json> recorder_permissions(RecorderSlot& slot) {
  BM_TRY(auto recorder, slot.locate());
  BM_TRY(auto events, run_recorder_query(recorder->helper(), "permissions"));
  BM_TRY(auto permissions, find_recorder_permissions(events));
  return serialize_recorder_permissions(permissions);
}

Result<Json> recorder_request_microphone(RecorderSlot& slot) {
  BM_TRY(auto recorder, slot.locate());
  BM_TRY(auto events, run_recorder_query(recorder->helper(), "request-microphone"));
  BM_TRY(auto permissions, find_recorder_permissions(events));
  return serialize_recorder_permissions(permissions);
}

}  // namespace bm::audio
