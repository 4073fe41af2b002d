// The pinned-file download shared by the whisper and embedding roads (they
// differ only in their texts and how often they report), the file check and
// the whisper installation.
#include "audio/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "core/fd_io.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "store/data_dir.h"

namespace bm::audio {

namespace {

// Brings pinned files onto the disk, moving each to its final name only after its size and digest
// match. One routine does the transfer for both roads: it streams into a ".part" file beside the
// target, resumes from what is there, verifies the whole file and then renames it. Its two callers
// decide when a file already in place may be kept: one hashes it again, the other goes by size.
// The whisper installation fetches the shared detector under a process-wide lock, then the model
// if needed, and ends by hashing the detector. The cancel flag must outlive the call.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio"); }

// Picks the error wording in fetch_pinned; how often progress is reported is set separately
// through report_step.
enum class Road { Whisper, Embed };

// The order for one transfer. The source's client and the cancel flag are dereferenced without a
// check, so callers must set both; progress may stay empty.
struct Fetch {
  Road road = Road::Whisper;
  fs::path final_path;
  FileSource source;
  ModelPin pin;
  std::string model_id;
  // Receives the count from the start of the file, resumed bytes included, not the bytes of this
  // run.
  std::function<void(uint64_t file_done)> progress;
  uint64_t report_step = 0;  // 0: every piece
  const std::atomic<bool>* cancel = nullptr;
};

void remove_quietly(const fs::path& p) {
  // The error_code overload does not throw on a failed removal, so the caller's own error is the
  // one reported.
  std::error_code ec;
  fs::remove(p, ec);
}

// So the rename itself survives a power cut.
void sync_folder(const fs::path& folder) {
  // Best effort: the file has already been renamed, so a folder that cannot be opened or synced
  // does not fail the download.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// Steps from the partial file to the verified final file.
Status fetch_pinned(const Fetch& f) {
  const ModelPin& pin = f.pin;
  const bool whisper = f.road == Road::Whisper;
  // Appends to the file name, so the partial file sits in the target's folder and the later rename
  // stays within one file system.
  fs::path part = f.final_path;
  part += ".part";

  // Where to resume: 0 when there is no partial file or it was larger than the pin, otherwise its
  // size. A partial file of exactly the pinned size is kept too; the request then starts at the
  // end of the file, and the 416 that answers it leads straight to verification.
  uint64_t offset = 0;
  {
    std::error_code ec;
    auto size = fs::file_size(part, ec);
    if (!ec) {
      if (size > pin.bytes)
        remove_quietly(part);
      else
        offset = size;
    }
  }

  std::string url = fmt::format("{}/{}/resolve/{}/{}", f.source.host, f.source.repository, f.source.revision,
                                pin.name);
  net::Request request = net::Request::get(url);
  // The flag reaches the transfer itself, so a host that went silent is left
  // at once rather than at the client's stall limit.
  request.cancelled = [cancel = f.cancel] { return cancel->load(); };
  // With 400,000 bytes kept, the header reads "bytes=400000-". An empty or missing partial file
  // sends a plain request.
  if (offset > 0) {
    request.add_header("Range", fmt::format("bytes={}-", offset));
    logger()->info("resuming a partial download file={} offset={}", pin.name, offset);
  }

  UniqueFd fd;
  uint64_t at = offset;
  uint64_t last_report = 0;
  bool overran = false;
  std::optional<AppError> open_error;
  auto choose = [&](const net::ReplyHead& head) -> net::BodySink {
    // The body of an error reply must not reach the partial file, so the file is opened for 200
    // and 206 alone. The refusal text is not shown, because the status is judged before the body
    // error.
    if (head.status != 200 && head.status != 206)
      return [](std::string_view) -> Status { return fail(AppError::msg("not read")); };
    if (head.status == 200) {
      // A 200 carries the whole file even when a range was asked for, so the kept bytes are
      // dropped and counting starts over.
      at = 0;
      fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    } else {
      // No truncation here: a 206 continues the kept bytes, and writing starts at the offset.
      fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      if (fd && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fd.reset();
    }
    if (!fd) {
      open_error = AppError::io_errno(errno, part.string());
      return [](std::string_view) -> Status { return fail(AppError::msg("not written")); };
    }
    // Reports the resumed bytes before the first piece arrives.
    if (f.progress) f.progress(at);
    last_report = at;
    // This sink runs after choose has returned, so it may use fetch_pinned's locals but not head.
    return [&](std::string_view piece) -> Status {
      if (f.cancel->load()) return fail(AppError::cancelled());
      // Checked before writing, so an oversized piece is never stored: with a pin of 1,000 and 900
      // written, a piece of 101 bytes is refused whole.
      if (at + piece.size() > pin.bytes) {
        overran = true;
        return fail(AppError::msg("Model download exceeded its pinned size. Nothing was installed."));
      }
      BM_TRY_STATUS(write_all(fd.get(), piece, part));
      at += piece.size();
      if (f.progress && (f.report_step == 0 || at - last_report >= f.report_step)) {
        f.progress(std::min(at, pin.bytes));
        last_report = at;
      }
      return {};
    };
  };

  auto sent = f.source.client->send(request, net::SinkForHead(choose));
  // No reply was completed; the partial file stays for the next attempt. Cancelled keeps its kind
  // because the job tells a stop from a failure by it.
  if (!sent) {
    if (sent.error().is(ErrorKind::Cancelled)) return fail(std::move(sent).error());
    if (whisper) return fail(AppError::msg(fmt::format("Could not reach Hugging Face: {}", sent.error().text())));
    return fail(std::move(sent).error());
  }
  const int status = sent->head.status;
  if (status == 416) {
    // A 416 is good news only when the partial file already has the full pinned size; it then
    // falls through to the checks below. Otherwise the offset is of no use, and keeping the file
    // would repeat the refusal.
    if (offset != pin.bytes || offset == 0) {
      remove_quietly(part);
      if (whisper)
        return fail(AppError::msg(fmt::format(
            "The server refused to resume {} from byte {}. The partial download was discarded — start it again.",
            pin.name, offset)));
      return fail(AppError::msg(fmt::format(
          "{} rejected a resume from byte {}; the partial download has been discarded — run the install again", url,
          offset)));
    }
  } else if (status != 200 && status != 206) {
    // The partial file is left alone here, so a passing server error does not cost the bytes
    // already fetched.
    if (whisper)
      return fail(AppError::msg(
          fmt::format("Could not download {} ({}). The model was not installed.", pin.name, status)));
    return fail(AppError::msg(fmt::format("{} returned HTTP {}", url, status)));
  } else {
    // Tested before the body error, which in this case holds just the "not written" placeholder.
    if (open_error) return fail(std::move(*open_error));
    if (sent->body_error) {
      fd.reset();
      AppError e = std::move(*sent->body_error);
      // Too many bytes means that the content is wrong, so the partial file goes. After the other
      // body errors it is kept for a resume.
      if (overran) {
        remove_quietly(part);
        return fail(std::move(e));
      }
      if (e.is(ErrorKind::Cancelled) || e.is(ErrorKind::Io)) return fail(std::move(e));
      if (whisper) return fail(AppError::msg(fmt::format("The download failed: {}", e.text())));
      return fail(std::move(e));
    }
    // The data must be on disk before the rename: later checks may accept a file by size alone,
    // and a power cut could otherwise leave one of full size with missing content.
    if (::fsync(fd.get()) != 0) return fail(AppError::io_errno(errno, part.string()));
    fd.reset();
  }

  std::error_code ec;
  uint64_t size = fs::file_size(part, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", part.string(), ec.message())));
  // Reached when the transfer ended without an error but the size is still wrong; the next attempt
  // starts from zero.
  if (size != pin.bytes) {
    remove_quietly(part);
    if (whisper)
      return fail(AppError::msg(fmt::format(
          "{} came to {} bytes but the pin says {}. The partial file was discarded and nothing was installed.",
          pin.name, size, pin.bytes)));
    return fail(AppError::msg(
        fmt::format("{} downloaded {} bytes but the pin says {} — discarded", pin.name, size, pin.bytes)));
  }
  // Hashes the file from disk rather than the stream, since a resumed file holds bytes from an
  // earlier run.
  BM_TRY(auto digest, sha256_file_hex(part.string()));
  if (digest != pin.sha256) {
    remove_quietly(part);
    if (whisper)
      return fail(AppError::msg(fmt::format(
          "{} does not match its pinned checksum and was discarded. Nothing was installed.", pin.name)));
    return fail(AppError::msg(fmt::format(
        "{} / {} does not match its pinned SHA-256 (expected {}, got {}). The file has been discarded. This is "
        "what the pin is for: the URL names an immutable commit, so different bytes at that URL mean the bytes "
        "were changed somewhere between the repo and this machine.",
        f.model_id, pin.name, pin.sha256, digest)));
  }
  // Hashing a large file takes time, so the flag is read once more. The complete partial file
  // stays and can be verified again without a new transfer.
  if (f.cancel->load()) return fail(AppError::cancelled());
  fs::rename(part, f.final_path, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", f.final_path.string(), ec.message())));
  sync_folder(f.final_path.parent_path());
  return {};
}

std::mutex& installation_lock() {
  // Shared by all callers in this process and built on first use.
  static std::mutex lock;
  return lock;
}

}  // namespace

Status verify_model_file(const fs::path& path, const ModelPin& pin) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", path.string(), ec.message())));
  // The cheap test comes first, so a file of the wrong size is not hashed. Unlike fetch_pinned,
  // this function leaves a bad file where it is.
  if (size != pin.bytes)
    return fail(AppError::msg(fmt::format(
        "{} is {} bytes, expected {} — the download is incomplete or the file changed.", pin.name, size, pin.bytes)));
  BM_TRY(auto digest, sha256_file_hex(path.string()));
  if (digest != pin.sha256)
    return fail(AppError::msg(
        fmt::format("{} does not match its pinned checksum. The file was not installed.", pin.name)));
  return {};
}

Result<fs::path> download_model_file(const fs::path& folder, const FileSource& source, const ModelPin& pin,
                                     const DownloadSink& sink, const std::atomic<bool>& cancel) {
  fs::path final_path = folder / pin.name;
  std::error_code ec;
  // A file that passes returns without a request or a sink event. One that fails is replaced by
  // the rename once a good copy has arrived.
  if (fs::is_regular_file(final_path, ec) && verify_model_file(final_path, pin)) return final_path;
  if (cancel.load()) return fail(AppError::cancelled());
  Fetch f;
  f.road = Road::Whisper;
  f.final_path = final_path;
  f.source = source;
  f.pin = pin;
  f.cancel = &cancel;
  f.progress = [&](uint64_t done) {
    if (sink) sink(DownloadEvent{DownloadEvent::Kind::Bytes, pin.name, done, pin.bytes, {}});
  };
  BM_TRY_STATUS(fetch_pinned(f));
  return final_path;
}

namespace {

// A file of the pin's size: what the digest was checked on when it was moved
// into place.
bool at_pinned_size(const fs::path& path, const ModelPin& pin) {
  // The order matters: the size is read only for a regular file, and ec is tested last because
  // file_size sets it.
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == pin.bytes && !ec;
}

}  // namespace

Status download_embed_file(const fs::path& folder, const FileSource& source, std::string_view model_id,
                           const ModelPin& pin, uint64_t earlier, const std::function<void(uint64_t)>& report,
                           const std::atomic<bool>& cancel) {
  fs::path final_path = folder / pin.name;
  // The folder chain below the models folder is private, sub-folder included.
  BM_TRY_STATUS(store::ensure_private_dir(folder));
  // A pin named "onnx/model.onnx" has its parent one level below the folder, and that level needs
  // the same treatment.
  if (final_path.parent_path() != folder) BM_TRY_STATUS(store::ensure_private_dir(final_path.parent_path()));
  if (at_pinned_size(final_path, pin)) {
    // Counts the skipped file in full, so the total moves on as if it had just been fetched.
    if (report) report(earlier + pin.bytes);
    return {};
  }
  if (cancel.load()) return fail(AppError::cancelled());
  Fetch f;
  f.road = Road::Embed;
  f.final_path = final_path;
  f.source = source;
  f.pin = pin;
  f.model_id = std::string(model_id);
  f.cancel = &cancel;
  // With pieces of 16 KiB, every 32nd one is reported.
  f.report_step = 512 * 1024;
  f.progress = [&](uint64_t done) {
    if (report) report(earlier + done);
  };
  BM_TRY_STATUS(fetch_pinned(f));
  // The step can leave a tail unreported: for 1,300,000 bytes in such pieces the last report is at
  // 1,048,576, and this call closes the gap.
  if (report) report(earlier + pin.bytes);
  return {};
}

Status install_model_files(const ModelSources& sources, const fs::path& models_dir, const WhisperModelSpec& spec,
                           const net::HttpClient& client, const DownloadSink& sink,
                           const std::atomic<bool>& cancel) {
  // The repository is dereferenced further down, so an entry without one has to end here.
  if (!spec.repository) return fail(AppError::msg(fmt::format("{} is not a downloadable model.", spec.id)));
  BM_TRY_STATUS(check_whisper_pins(sources, spec));
  BM_TRY(fs::path folder, whisper_model_dir(models_dir, spec.revision));
  if (cancel.load()) return fail(AppError::cancelled());
  {
    // One detector download at a time, whoever installs.
    std::lock_guard lock(installation_lock());
    // The wait for the lock can last as long as another detector download, so a cancel made
    // meanwhile is caught here.
    if (cancel.load()) return fail(AppError::cancelled());
    BM_TRY(folder, whisper_model_dir(models_dir, spec.revision));
    // The detector has its own repository and revision but is stored in the folder of the whisper
    // revision.
    FileSource detector{sources.host, sources.detector_repository, sources.detector_revision, &client};
    BM_TRY_STATUS(download_model_file(folder, detector, sources.detector, sink, cancel));
  }
  // The model's digest was checked once, before it was moved into place; from
  // then on a file at its pinned size is the installed model (hashing 1.6 GB
  // again before every transcription would cost more than starting it).
  if (!at_pinned_size(folder / spec.model.name, spec.model)) {
    // The lock ended with the block above, so the model's transfer does not hold up another
    // installation's detector.
    FileSource model{sources.host, *spec.repository, spec.revision, &client};
    BM_TRY_STATUS(download_model_file(folder, model, spec.model, sink, cancel));
  }
  // Unlike the model, the detector is hashed on each call, and this result decides whether the
  // installation succeeded.
  return verify_model_file(folder / sources.detector.name, sources.detector);
}

}  // namespace bm::audio
