// Recording files: names, header walk and repair, import, launch recovery.
#include "audio/recording_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "store/documents.h"
#include "store/folders.h"
#include "store/launch_upkeep.h"
#include "store/local_date.h"
#include "store/sources.h"

namespace bm::audio {

namespace fs = std::filesystem;

namespace {

// Reads and repairs the headers of WAV recordings and turns finished ones into queued
// transcription notes. Control runs from the chunk walk, which finds the format and the sample
// data, to the repair, which sets the sizes by the real file length, and then to the import, which
// copies the file, records it in the database and deletes the original. Launch recovery and the
// background thread both reach that import through one helper, and both first probe the file's
// lock, because a recording still being written must not be imported.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio.recorder"); }

constexpr std::string_view kRecorderSource = "recorder";

// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int.
uint32_t le32(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint16_t le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }

// Reads exactly `n` bytes at `at`; a short read for any reason is the one
// message the header walk gives for a file cut inside its header.
Status read_at(int fd, uint64_t at, uint8_t* into, size_t n) {
  // pread may deliver less than asked, so the loop goes on from what it has. It takes explicit
  // offsets and leaves the descriptor's own position alone.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(AppError::msg("the recording ends before its header does"));
    got += static_cast<size_t>(r);
  }
  return {};
}

Status write_le32_at(int fd, uint64_t at, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  size_t done = 0;
  while (done < 4) {
    ssize_t w = ::pwrite(fd, b + done, 4 - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO stands in for it.
    if (w <= 0) return fail(AppError::io_errno(w < 0 ? errno : EIO, "writing the WAV header"));
    done += static_cast<size_t>(w);
  }
  return {};
}

// The capture time a leftover file's name carries ("rec-{ms}-..." or
// "clip-{ms}-..."), when it does.
std::optional<int64_t> capture_time_in_name(std::string_view name) {
  // For "rec-1700000000000-ab.wav" the text up to the next dash is 1700000000000. A name without
  // that dash keeps its ".wav" and fails the full-match check below.
  for (std::string_view prefix : {"rec-", "clip-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    rest = rest.substr(0, rest.find('-'));
    // from_chars accepts no leading plus, so it is taken off first. A minus cannot get here, since
    // the cut at the dash would leave the text empty.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // Trailing characters and numbers too large for 64 bits both count as no time, and the caller
    // falls back to the file's modification time.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Answers the current time when the file cannot be examined, so a caller always has some capture
// time.
int64_t modification_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return unix_millis_now();
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

std::string recording_file_name(int64_t ms) { return fmt::format("rec-{}-{}.wav", ms, uuid_v4()); }
std::string clip_file_name(int64_t ms) { return fmt::format("clip-{}-{}.wav", ms, uuid_v4()); }

std::string recording_title(int64_t ms) { return "Recording " + store::format_local_date_time(ms); }

Result<WavLayout> read_wav_layout(int fd, uint64_t file_length) {
  uint8_t head[12];
  if (file_length < 12) {
    // Too short to be anything; the magic check below names it.
    BM_TRY_STATUS(read_at(fd, 0, head, static_cast<size_t>(file_length)));
    return fail(AppError::msg("this is not a WAV file"));
  }
  BM_TRY_STATUS(read_at(fd, 0, head, 12));
  if (std::string_view(reinterpret_cast<char*>(head), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(head + 8), 4) != "WAVE")
    return fail(AppError::msg("this is not a WAV file"));
  if (file_length < 20) return fail(AppError::msg("the recording has no audio data chunk"));

  std::optional<WavFormat> format;
  // The first chunk follows the 12 bytes of "RIFF", size and "WAVE". Each round moves on by at
  // least 8 bytes, so the walk ends even on chunks of size 0.
  uint64_t at = 12;
  for (;;) {
    if (at + 8 > file_length) return fail(AppError::msg("the recording has no audio data chunk"));
    uint8_t chunk[8];
    BM_TRY_STATUS(read_at(fd, at, chunk, 8));
    std::string_view id(reinterpret_cast<char*>(chunk), 4);
    uint32_t size = le32(chunk + 4);
    // Only the first format chunk counts; a later one is stepped over like an unknown chunk.
    if (id == "fmt " && !format) {
      if (size < 16) return fail(AppError::msg("the WAV format chunk is too short to read"));
      uint8_t body[16];
      BM_TRY_STATUS(read_at(fd, at + 8, body, 16));
      uint16_t tag = le16(body);
      if (tag != 1 && tag != 0xFFFE)
        return fail(AppError::msg(fmt::format("the recording is not uncompressed PCM (format tag {})", tag)));
      uint16_t bits = le16(body + 14);
      if (bits != 16) return fail(AppError::msg(fmt::format("expected 16-bit audio, found {}-bit", bits)));
      format = WavFormat{le32(body + 4), le16(body + 2), 16};
    } else if (id == "data") {
      if (!format) return fail(AppError::msg("the WAV data arrives before the format that describes it"));
      // The declared size is passed on unchecked against the file length, because a recording cut
      // off midway may carry a wrong one and the repair needs to see it.
      return WavLayout{*format, at + 4, at + 8, size};
    }
    // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes. The sum is
    // 64-bit, so a huge size cannot wrap back into the file.
    at += 8 + uint64_t(size) + (size & 1);
  }
}

Result<WavRepair> repair_wav_header(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno(errno, path.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno, path.string()));
  uint64_t length = static_cast<uint64_t>(st.st_size);
  BM_TRY(WavLayout layout, read_wav_layout(fd.get(), length));

  WavRepair r;
  r.format = layout.format;
  uint64_t frame = uint64_t(layout.format.channels) * layout.format.bits / 8;
  // A header with zero channels gives a frame of 0 bytes; the unit of 1 avoids dividing by it, and
  // such a file then reports no frames.
  uint64_t unit = frame == 0 ? 1 : frame;
  uint64_t available = length > layout.data_start ? length - layout.data_start : 0;
  // Rounds down to whole frames. For 16-bit stereo with samples from byte 44 in a file of 1050
  // bytes, 1006 are available, 1004 are kept as 251 frames, and at 48000 Hz that is 5 ms.
  r.data_length = available / unit * unit;
  r.frames = frame == 0 ? 0 : r.data_length / frame;
  r.duration_ms = layout.format.sample_rate == 0
                      ? 0
                      : static_cast<int64_t>(r.frames * 1000 / layout.format.sample_rate);

  bool cut = available != r.data_length;
  if (!cut && layout.declared_size == r.data_length) return r;
  // Both limits are checked before the first change, so a refused file stays as it was.
  if (r.data_length > 0xFFFFFFFFull)
    return fail(AppError::msg("the recording is larger than 4 GB, which a WAV header cannot describe"));
  // The RIFF size counts everything after its own first 8 bytes: 44 + 1004 - 8 = 1040 in a file of
  // 1048.
  if (layout.data_start + r.data_length - 8 > 0xFFFFFFFFull)
    return fail(AppError::msg("the recording is too large for a WAV header"));
  if (cut && ::ftruncate(fd.get(), static_cast<off_t>(layout.data_start + r.data_length)) != 0)
    return fail(AppError::io_errno(errno, path.string()));
  // The RIFF size goes first and the data size last. When the data size was off, a kill between
  // the two writes leaves it off, so the next call sees the mismatch and repairs again.
  BM_TRY_STATUS(write_le32_at(fd.get(), 4, static_cast<uint32_t>(layout.data_start + r.data_length - 8)));
  BM_TRY_STATUS(write_le32_at(fd.get(), layout.data_size_offset, static_cast<uint32_t>(r.data_length)));
  // A write error that shows up only on flushing is caught here, before an import goes on to copy
  // the file and delete it.
  if (::fsync(fd.get()) != 0) return fail(AppError::io_errno(errno, path.string()));
  r.rewritten = true;
  return r;
}

Result<std::optional<ImportedRecording>> import_recording(store::ArchiveDb& db, const fs::path& media,
                                                          const fs::path& path, int64_t captured_at,
                                                          const std::string& title,
                                                          std::optional<std::string_view> folder_id) {
  BM_TRY(WavRepair repair, repair_wav_header(path));
  if (repair.frames == 0) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::optional<ImportedRecording>();
  }
  // The repair has closed its own descriptor, so the file is opened again; ownership of this one
  // passes to the media store.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(AppError::io_errno(errno, path.string()));
  // The copy is made before the database lock is taken, so a long recording does not hold up other
  // users of the database.
  BM_TRY(store::StoredMedia stored, store::store_media_stream(media, std::move(file), "wav"));

  ImportedRecording imported;
  imported.title = title;
  imported.media = stored;
  imported.duration_ms = repair.duration_ms;
  imported.rewritten = repair.rewritten;
  {
    auto lock = db.lock();
    // Any failure from here to the commit returns early with the transaction uncommitted and the
    // recording still in its folder.
    BM_TRY(auto tx, lock->begin());
    // An archive that never listed its sources may not have the row yet.
    BM_TRY_STATUS(store::ensure_built_in_source(*lock, store::SourceKind::Recorder, unix_millis_now()));
    BM_TRY_STATUS(store::set_source_enabled(*lock, kRecorderSource, true));
    store::NewDocument doc;
    doc.id = uuid_v4();
    doc.source_id = std::string(kRecorderSource);
    doc.external_id = uuid_v4();
    doc.title = title;
    doc.modality = store::Modality::Audio;
    doc.captured_at = captured_at;
    doc.duration_ms = repair.duration_ms;
    // The later steps use the id that upsert answers, not the one put into the document.
    BM_TRY(imported.doc_id, store::documents::upsert(*lock, doc));
    BM_TRY_STATUS(store::set_document_media(*lock, imported.doc_id, stored.sha, "wav",
                                            static_cast<int64_t>(stored.byte_size), repair.duration_ms));
    BM_TRY_STATUS(jobs::set_document_status(*lock, imported.doc_id, store::DocumentStatus::Queued, std::nullopt));
    if (folder_id) BM_TRY_STATUS(store::file_document_in_folder(*lock, imported.doc_id, *folder_id));
    jobs::NewJob job;
    job.kind = jobs::JobKind::Transcribe;
    job.doc_id = imported.doc_id;
    job.source_id = std::string(kRecorderSource);
    job.label = fmt::format("Transcribing \u201c{}\u201d", title);
    // Whole seconds, rounded down: 90500 ms gives a total of 90.
    job.total = repair.duration_ms / 1000;
    job.unit = "seconds of audio";
    job.priority = 10;
    BM_TRY(imported.job_id, jobs::enqueue_job(*lock, job));
    BM_TRY_STATUS(tx.commit());
  }
  std::error_code ec;
  // Deleted only after the commit, since until then this file is what a later recovery would
  // import from. An error in removing it does not fail the import.
  fs::remove(path, ec);
  return std::optional<ImportedRecording>(std::move(imported));
}

// Tries a shared lock without waiting, which fails with EWOULDBLOCK while another descriptor holds
// an exclusive one. Being shared, two such probes do not block each other. A file that cannot be
// opened, a symbolic link among them, counts as not in use, as does any other locking error.
bool recording_in_use(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;  // the shared lock goes with the descriptor
}

namespace {

// Imports one left-over file with the title and folder its name gives.
Result<std::optional<ImportedRecording>> import_left_over(store::ArchiveDb& db, const fs::path& media,
                                                          const fs::path& file) {
  std::string name = file.filename().string();
  auto from_name = capture_time_in_name(name);
  // This time becomes both the note's capture time and its title, so a recovered recording is
  // dated by when it was made and not by the launch.
  int64_t captured = from_name ? *from_name : modification_ms(file);
  std::optional<std::string_view> folder;
  if (name.starts_with("clip-")) folder = store::kClipsFolderId;
  return import_recording(db, media, file, captured, recording_title(captured), folder);
}

}  // namespace

std::vector<std::pair<fs::path, std::optional<ImportedRecording>>> recover_interrupted_recordings(
    store::ArchiveDb& db, const fs::path& media, const fs::path& recordings, std::vector<fs::path>* in_use) {
  std::vector<std::pair<fs::path, std::optional<ImportedRecording>>> out;
  // The list is gathered in full before any import, because importing deletes files from the
  // folder being walked.
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(recordings, ec);
  // A missing or unreadable folder gives an empty result. An error later in the walk only ends it,
  // and the files found so far are still imported.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const fs::path& p = it->path();
    if (!fs::is_regular_file(p, type_ec) || p.extension() != ".wav") continue;
    files.push_back(p);
  }
  // "clip-" files come before "rec-" ones, and within a prefix, times with the same number of
  // digits run from oldest to newest.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const fs::path& file : files) {
    // Imported now, its tail would go into a deleted file.
    if (recording_in_use(file)) {
      logger()->info("a recording is still being written; it is imported once its writer ends file={}",
                     file.string());
      if (in_use) in_use->push_back(file);
      continue;
    }
    auto imported = import_left_over(db, media, file);
    if (!imported) {
      logger()->warn("could not recover a recording file={} error={}", file.string(), imported.error().message());
      continue;
    }
    // A file without audio is listed too, with an empty second value; failed files and those in
    // use are not.
    out.emplace_back(file, std::move(*imported));
  }
  return out;
}

LateRecordingImports::LateRecordingImports(store::ArchiveDbPtr db, fs::path media, std::vector<fs::path> files,
                                           std::chrono::milliseconds every)
    : db_(std::move(db)), media_(std::move(media)), files_(std::move(files)), every_(every) {
  // Started in the body, once all members are set up, since the thread uses them at once.
  thread_ = std::thread([this] { run(); });
}

LateRecordingImports::~LateRecordingImports() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the thread's
    // check of it and its sleep, which would delay the stop by a full interval.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The thread holds the mutex while it works through the files, so destruction waits for a pass
  // in progress, including its imports.
  thread_.join();
}

void LateRecordingImports::run() {
  std::unique_lock lock(mu_);
  while (!files_.empty()) {
    // The wait comes first, so the first look is one interval after the start. The mutex is
    // released only during this wait.
    if (cv_.wait_for(lock, every_, [&] { return stop_; })) return;
    std::erase_if(files_, [&](const fs::path& file) {
      std::error_code ec;
      // A file that has disappeared in the meantime is dropped from the list without an import.
      if (!fs::exists(file, ec)) return true;
      if (recording_in_use(file)) return false;
      auto imported = import_left_over(*db_, media_, file);
      if (!imported)
        logger()->warn("could not recover a recording file={} error={}", file.string(), imported.error().message());
      else
        logger()->info("recovered a recording once its writer ended file={}", file.string());
      // Dropped after a failed import as well, so each file is tried once here and not again on
      // every interval.
      return true;
    });
  }
}

}  // namespace bm::audio
