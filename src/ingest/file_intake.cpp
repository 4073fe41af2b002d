// import_file_to_media: open without following a link, store by stream, then
// title, capture time and text by the candidate's kind.
#include "ingest/file_intake.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/file_error.h"
#include "core/path_text.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "ingest/audio_probe.h"
#include "ingest/document_text.h"
#include "store/data_dir.h"
#include "store/media_removal.h"
#include "store/media_store.h"

namespace bm::ingest {

std::string import_file_name(const std::filesystem::path& path) {
  return utf8_replacing_invalid(path.filename().native());
}

Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder) {
  return import_file_to_media(candidate, media_folder, store::locate_helper_program());
}

namespace {

// What tells a file's content has moved: a write changes its size or its
// times; the change time moves with every write and cannot be set back.
bool same_content_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

AppError still_changing(const std::filesystem::path& path) {
  return AppError::msg(fmt::format("{} changed while it was being read, so it was left for later",
                                   utf8_replacing_invalid(path.string())));
}

}  // namespace

Intake take_in_file(const ImportCandidate& candidate, const std::filesystem::path& media_folder,
                    const std::filesystem::path& helper) {
  const auto snag = [](IntakeSnag why, AppError error) { return Intake{fail(std::move(error)), why}; };
  const auto unreadable = [&](int err) {
    return snag(IntakeSnag::Unreadable, bm::file_error(err, candidate.path.string()));
  };
  // The candidate was a regular file when it was classified; a link or a
  // pipe put in its place since is refused rather than read through or
  // waited on.
  UniqueFd fd(::open(candidate.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return unreadable(errno);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return unreadable(errno);
  if (!S_ISREG(before.st_mode))
    return snag(IntakeSnag::Unreadable, AppError::io(candidate.path.string() + ": not a regular file"));
  // A file written to since it was listed, or while it is copied, would
  // become a note of part of it beside the note of the whole file later.
  if (file_modified_ms(before.st_mtim.tv_sec, before.st_mtim.tv_nsec) != candidate.modified_ms)
    return snag(IntakeSnag::StillChanging, still_changing(candidate.path));
  // A text whose size alone refuses it is never copied: a copy made only to
  // be refused cost the disk the whole file, again at every change of it.
  if (document_too_large(candidate.ext, static_cast<uint64_t>(before.st_size)))
    return snag(IntakeSnag::Unreadable, AppError::msg(std::string(kDocumentTooLarge)));
  UniqueFd watch(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!watch) return snag(IntakeSnag::NotKept, AppError::io_errno(errno, candidate.path.string()));
  // A failure to read the file is the file's; any other failure of the
  // store is the archive's own disk (full, failing), whichever file it was.
  bool read_failed = false;
  auto stored = store::store_media_stream(media_folder, std::move(fd), candidate.ext, &read_failed);
  if (!stored) return snag(read_failed ? IntakeSnag::Unreadable : IntakeSnag::NotKept, std::move(stored).error());
  Intake taken = [&] {
    struct stat after {};
    if (::fstat(watch.get(), &after) != 0) return unreadable(errno);
    if (!same_content_state(before, after)) return snag(IntakeSnag::StillChanging, still_changing(candidate.path));
    return Intake{describe_stored_file(candidate, *stored, helper)};
  }();
  // A file that did not come in leaves nothing behind: the copy made of it
  // goes, unless it was there before or another writer found it since.
  if (!taken.item && stored->placed_ms)
    (void)store::take_back_placed(media_folder, stored->sha, stored->ext, *stored->placed_ms);
  return taken;
}

Result<RemoteItem> import_file_to_media(const ImportCandidate& candidate,
                                        const std::filesystem::path& media_folder,
                                        const std::filesystem::path& helper) {
  return take_in_file(candidate, media_folder, helper).item;
}

std::vector<ItemMedia> placed_media(std::span<const RemoteItem> items) {
  std::vector<ItemMedia> placed;
  for (const RemoteItem& item : items)
    if (item.media && item.media->placed_ms) placed.push_back(*item.media);
  return placed;
}

void take_back_unused_media(const std::filesystem::path& media_folder, std::span<const ItemMedia> placed,
                            const std::function<bool(std::string_view sha)>& in_use) {
  for (const ItemMedia& media : placed) {
    if (!media.placed_ms || (in_use && in_use(media.sha))) continue;
    (void)store::take_back_placed(media_folder, media.sha, media.ext, *media.placed_ms);
  }
}

Result<RemoteItem> describe_stored_file(const ImportCandidate& candidate, const store::StoredMedia& stored,
                                        const std::filesystem::path& helper) {
  const std::string name = import_file_name(candidate.path);
  RemoteItem item;
  item.external_id = store::content_id(stored.sha);
  item.title = title_from_filename(name);
  // In the text form that names this file exactly, whatever bytes its name
  // has, so the next walk knows it by its place.
  item.location = location_text(candidate.path.native());
  item.media = ItemMedia{std::nullopt, stored.sha, stored.ext, {}, static_cast<int64_t>(stored.byte_size),
                         stored.placed_ms};

  const auto date_in_name = [&]() -> std::optional<int64_t> {
    if (auto date = parse_leading_date(name)) return date->unix_ms;
    return std::nullopt;
  };

  // Text, length and tags come from the stored copy, never from the path
  // again: the file there may have changed since its bytes were taken.
  if (is_document_extension(candidate.ext)) {
    const bool pdf = ascii_lower(candidate.ext) == "pdf";
    item.modality = pdf ? store::Modality::Ink : store::Modality::Text;
    item.captured_at = date_in_name().value_or(candidate.modified_ms);
    if (!pdf) {
      BM_TRY(auto paragraphs, read_document_text(stored.path, candidate.ext, helper, candidate.path));
      item.lines = std::move(paragraphs);
    }
    return item;
  }

  const AudioProbe probe = probe_audio_file(stored.path);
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
