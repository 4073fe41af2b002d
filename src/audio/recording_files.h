// The recorder's WAV files in the recordings folder: their names and default
// titles, reading and repairing a header that a crash, a kill or a power loss
// left out of step with the data, importing a finished file as a note with a
// queued transcription, and importing at launch what an interrupted run left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/media_store.h"

namespace bm::audio {

// "rec-{ms}-{uuid}.wav" and "clip-{ms}-{uuid}.wav".
std::string recording_file_name(int64_t ms);
std::string clip_file_name(int64_t ms);
// "Recording YYYY-MM-DD HH:MM" in the launch's local offset.
std::string recording_title(int64_t ms);

struct WavFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 16;
};

struct WavLayout {
  WavFormat format;
  uint64_t data_size_offset = 0;  // where the data chunk's size field is
  uint64_t data_start = 0;        // where the samples begin
  uint32_t declared_size = 0;
};

// Walks the chunks of a 16-bit PCM WAV (format tag 1 or 0xFFFE) by explicit
// offsets; every refusal is a Msg naming what is wrong.
Result<WavLayout> read_wav_layout(int fd, uint64_t file_length);

struct WavRepair {
  WavFormat format;
  uint64_t data_length = 0;  // whole frames after the data start
  uint64_t frames = 0;
  int64_t duration_ms = 0;
  bool rewritten = false;
};

// Makes the two size fields (and the file length, cut to whole frames) agree
// with the samples on disk; nothing is written to a header that already does.
// Samples and the other header fields are never touched.
Result<WavRepair> repair_wav_header(const std::filesystem::path& path);

struct ImportedRecording {
  std::string doc_id;
  std::string title;
  store::StoredMedia media;
  std::string job_id;
  int64_t duration_ms = 0;
  bool rewritten = false;
};

// Repairs the file, copies it into the media store, and in one transaction
// switches the recorder source on, makes a "queued" note, files it into
// `folder_id` when given and queues its transcription (priority 10); the
// file is deleted after the commit. None (and the file deleted) when it holds
// no audio. On any failure the file stays for the launch recovery.
Result<std::optional<ImportedRecording>> import_recording(store::ArchiveDb& db, const std::filesystem::path& media,
                                                          const std::filesystem::path& path, int64_t captured_at,
                                                          const std::string& title,
                                                          std::optional<std::string_view> folder_id);

// Whether a process still writes the recording: the helper holds a lock on
// the file for as long as it has it open.
bool recording_in_use(const std::filesystem::path& path);

// Imports every "*.wav" left in the recordings folder, in byte order of
// their paths; "clip-" files go to the clips folder. A file that fails is
// logged and left for the next launch. A file a process still writes (a
// helper that outlived its program) is skipped and added to `in_use`. Never
// fails.
std::vector<std::pair<std::filesystem::path, std::optional<ImportedRecording>>> recover_interrupted_recordings(
    store::ArchiveDb& db, const std::filesystem::path& media, const std::filesystem::path& recordings,
    std::vector<std::filesystem::path>* in_use = nullptr);

// Imports, each once its writer has let go, the recordings that launch
// recovery found still being written. A thread of its own looks every
// `every`; it ends when none is left and is stopped and joined with this
// object. A file that fails to import stays for the next launch.
class LateRecordingImports {
 public:
  LateRecordingImports(store::ArchiveDbPtr db, std::filesystem::path media, std::vector<std::filesystem::path> files,
                       std::chrono::milliseconds every = std::chrono::seconds(1));
  ~LateRecordingImports();
  LateRecordingImports(const LateRecordingImports&) = delete;
  LateRecordingImports& operator=(const LateRecordingImports&) = delete;

 private:
  void run();
  store::ArchiveDbPtr db_;
  std::filesystem::path media_;
  std::vector<std::filesystem::path> files_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace bm::audio
