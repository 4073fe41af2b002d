// import_paths: folders to watched sources, files to notes of "local-folder".
#include "sources/folder/import_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/file_error.h"
#include "core/path_text.h"
#include "ingest/file_intake.h"
#include "ingest/import_classify.h"
#include "ingest/ingest_job.h"
#include "ingest/source_registry.h"
#include "jobs/job_helpers.h"
#include "sources/folder/folder_adapter.h"
#include "sources/folder/watched_folders.h"
#include "store/sources.h"
#include "store/tags.h"

namespace bm::settings {

namespace fs = std::filesystem;

namespace {

// A full disk is said as the disk that holds the archive, not as the
// store's temporary file or SQLite's bare words.
void note_problem(std::optional<std::string>& slot, const AppError& e) {
  if (!slot) slot = jobs::job_failure_text(e);
}

// A path that was not imported: counted, the first reason kept as the
// report's problem and every reason beside its path.
void note_skipped(ingest::ImportReport& report, const std::string& path, const AppError& e) {
  ++report.skipped;
  note_problem(report.problem, e);
  report.problems.push_back({path, jobs::job_failure_text(e)});
}

Result<ingest::RecordedItem> import_one_file(const ImportPlaces& places, const store::Source& source,
                                             const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(bm::file_error(errno, path.string()));
  if (S_ISLNK(st.st_mode)) return fail(AppError::msg("that is a link, not a file"));
  // Whatever its name says, an empty file has nothing to read.
  if (S_ISREG(st.st_mode) && st.st_size == 0) return fail(AppError::msg("the file is empty"));
  auto candidate = ingest::classify_import_file(path, st);
  if (!candidate) {
    const auto ext = ingest::lowercase_extension(path);
    return fail(AppError::msg(
        fmt::format("Brindlemoor does not read {} files", ext ? "." + *ext : std::string("those"))));
  }
  auto item = places.helper.empty() ? ingest::import_file_to_media(*candidate, places.media_folder)
                                    : ingest::import_file_to_media(*candidate, places.media_folder, places.helper);
  if (!item) return fail(std::move(item).error());
  auto recorded = ingest::record_remote_item_in_transaction(*places.db, source, *item);
  // A file that made no note (an excluded one, or its disk full) leaves no
  // copy behind.
  if (!recorded || !recorded->doc_id)
    ingest::take_back_unrecorded_media(*places.db, places.media_folder, ingest::placed_media(std::span(&*item, 1)));
  return recorded;
}

// Watches the folder and queues its first sync. A folder that is watched but
// whose sync cannot be queued is still counted: a later sync reads it.
void import_one_folder(const ImportPlaces& places, const fs::path& path, ingest::ImportReport& report) {
  auto source_id = ensure_folder_source(*places.db, path.string());
  if (!source_id) {
    note_skipped(report, path.string(), source_id.error());
    return;
  }
  ++report.watched_folders;
  // Queuing needs only this source's adapter.
  ingest::SourceRegistry registry(places.db, places.media_folder, {std::make_shared<ingest::LocalFolderAdapter>()});
  auto job = ingest::enqueue_source_sync(registry, *source_id);
  if (job)
    ++report.folder_sync_queued;
  else
    note_problem(report.folder_sync_problem, job.error());
}

}  // namespace

std::string_view import_tag_for(store::Modality modality) {
  switch (modality) {
    case store::Modality::Audio:
      return "Audio";
    case store::Modality::Ink:
      return "Documents";
    case store::Modality::Text:
      return "Text";
  }
  return "Text";
}

Result<ingest::ImportReport> import_paths(const ImportPlaces& places, std::span<const std::string> paths) {
  store::Source source;
  {
    auto lock = places.db->lock();
    BM_TRY(source, store::get_source(*lock, ingest::kDroppedFilesSource));
  }
  ingest::ImportReport report;
  for (const std::string& text : paths) {
    if (auto clean = refuse_control_path(text, "it was not imported"); !clean) {
      note_skipped(report, text, clean.error());
      continue;
    }
    const fs::path path(text);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      import_one_folder(places, path, report);
      continue;
    }
    auto recorded = import_one_file(places, source, path);
    if (!recorded) {
      note_skipped(report, text, recorded.error());
      continue;
    }
    ++(recorded->already_had ? report.already_had : report.imported);
    if (recorded->doc_id) {
      auto lock = places.db->lock();
      BM_TRY_STATUS(store::tag_document(*lock, *recorded->doc_id, import_tag_for(recorded->modality)));
    }
  }
  return report;
}

}  // namespace bm::settings
