// import_file_to_media: open without following a link, store by stream, then
// title, capture time and text by the candidate's kind.
#include "ingest/file_intake.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/unique_fd.h"
#include "core/utf8.h"
#include "ingest/audio_probe.h"
#include "ingest/document_text.h"
#include "store/data_dir.h"
#include "store/media_store.h"

namespace bm::ingest {

std::string import_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return utf8_valid(name) ? name : std::string("recording");
}

Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder) {
  return import_file_to_media(candidate, media_folder, store::locate_helper_program());
}

Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder,
                                        const std::filesystem::path& helper) {
  // The candidate was a regular file when it was classified; a link or a
  // pipe put in its place since is refused rather than read through or
  // waited on.
  UniqueFd fd(::open(candidate.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(AppError::io_errno(errno, candidate.path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno, candidate.path.string()));
  if (!S_ISREG(st.st_mode))
    return fail(AppError::io(candidate.path.string() + ": not a regular file"));
  BM_TRY(store::StoredMedia stored, store::store_media_stream(media_folder, std::move(fd), candidate.ext));

  // A name that is not UTF-8 offers no date either.
  const std::string name = import_file_name(candidate.path);
  const bool named = utf8_valid(candidate.path.filename().string());
  RemoteItem item;
  item.external_id = store::content_id(stored.sha);
  item.title = title_from_filename(name);
  // A path that is not UTF-8 cannot be kept as text and found again: the
  // note comes in without a sighting rather than with one that is never there.
  if (const std::string where = candidate.path.string(); utf8_valid(where)) item.location = where;
  item.media = ItemMedia{std::nullopt, stored.sha, stored.ext, {}, static_cast<int64_t>(stored.byte_size)};

  const auto date_in_name = [&]() -> std::optional<int64_t> {
    if (!named) return std::nullopt;
    if (auto date = parse_leading_date(name)) return date->unix_ms;
    return std::nullopt;
  };

  if (is_document_extension(candidate.ext)) {
    const bool pdf = ascii_lower(candidate.ext) == "pdf";
    item.modality = pdf ? store::Modality::Ink : store::Modality::Text;
    item.captured_at = date_in_name().value_or(candidate.modified_ms);
    if (!pdf) {
      BM_TRY(auto paragraphs, read_document_text(candidate.path, candidate.ext, helper));
      item.lines = std::move(paragraphs);
    }
    return item;
  }

  const AudioProbe probe = probe_audio_file(candidate.path);
  item.modality = store::Modality::Audio;
  item.duration_ms = probe.duration_ms;
  item.media->duration_ms = probe.duration_ms;
  if (probe.capture_ms)
    item.captured_at = *probe.capture_ms;
  else
    item.captured_at = date_in_name().value_or(candidate.modified_ms);
  return item;
}

}  // namespace bm::ingest
