// The ink-convert job body and the ink worker's failure close. Every step that
// reads or writes the archive takes the lock for itself and checks the job's
// row first, so a cancel from the queue window stops the job at the next page
// (and a watch on the row and the workers' stop ends a helper or a cloud
// request working on the page under way);
// nothing the user sees changes before the final transaction.
#include "ink/ink_job.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "ingest/inq_snapshot.h"
#include "ink/conversion_problems.h"
#include "ink/ink_commands.h"
#include "ink/inq_pages.h"
#include "ink/page_drawing.h"
#include "ink/page_material.h"
#include "ink/page_rows.h"
#include "ink/page_to_read.h"
#include "jobs/cancel_watch.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "search/index_writer.h"
#include "store/corrections.h"
#include "store/document_detail.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/pages.h"
#include "store/segments.h"
#include "store/settings_store.h"
#include "tablets/inq_records.h"

namespace bm::ink {
namespace fs = std::filesystem;
using jobs::Job;
using jobs::WorkerEnv;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ink"); }

constexpr std::string_view kConverted = "Converted.";
constexpr std::string_view kNoWrittenPages = "No written pages.";
constexpr std::string_view kNotebookChanged = "This notebook changed while its replacement was converting";

struct InkJobContext {
  store::Document doc;
  store::Source source;
  store::Settings settings;
  std::vector<PageRow> pages;
};

Result<std::vector<PageRow>> read_page_rows(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(store::Statement query, conn.prepare(kInkPageQuery));
  query.bind(1, doc_id);
  std::vector<PageRow> rows;
  while (true) {
    BM_TRY(std::optional<PageRow> row, read_page_row(query));
    if (!row) return rows;
    rows.push_back(std::move(*row));
  }
}

Result<InkJobContext> load_ink_job_context(store::ArchiveDb& db, std::string_view doc_id, bool with_pages) {
  auto lock = db.lock();
  BM_TRY(store::DocumentAndSource both, store::get_document_with_source(*lock, doc_id));
  BM_TRY(store::Settings settings, store::load_settings(*lock));
  InkJobContext ctx{std::move(both.document), std::move(both.source), std::move(settings), {}};
  if (with_pages) {
    BM_TRY(ctx.pages, read_page_rows(*lock, doc_id));
  }
  return ctx;
}

// Set by the job's watch when its row stops running or the workers stop.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

InkPageConverter make_converter(const InkJobServices& services, const fs::path& helper, const InkJobContext& ctx,
                                const CancelFlag& cancel) {
  return services.make_converter(InkConversionSetup{helper, ctx.source.cloud_transcribe,
                                                    ctx.settings.anthropic_model, ctx.settings.ink_tier, cancel});
}

// The workers' stop ends the job as a cancel does; the worker then leaves
// its row for the next launch.
Status unless_stopping(const WorkerEnv& env) {
  if (env.stop->is_set()) return fail(AppError::cancelled());
  return {};
}

// The check between pages: the workers' stop, or a row no longer queued or
// running, ends the job. A label or unit of none keeps the job's own.
Status progress_step(const WorkerEnv& env, const Job& job, int64_t done, int64_t total,
                     std::optional<std::string_view> label, std::optional<std::string_view> unit = std::nullopt) {
  BM_TRY_STATUS(unless_stopping(env));
  auto lock = env.db->lock();
  BM_TRY_STATUS(jobs::require_live_job(*lock, job.id));
  return jobs::update_job_progress(*lock, job.id, done, total, label, unit);
}

// A job that draws its note's pages first counts in pages over the whole
// conversion, so done only ever rises and ends at the note's page count: a
// page weighs as many steps to draw and to read as those take of the time,
// and done is the steps finished, in pages. Drawing a page costs about a
// hundred times what reading a typed page's text layer does, and far less
// than recognising a scan, so a PDF whose first page is typed weighs its
// drawing most, one whose first page is a picture its reading; a notebook's
// ink pages are recognised.
constexpr std::string_view kPagesUnit = "pages";
struct StepWeights {
  int64_t draw = 1;
  int64_t read = 1;
  // The steps finished, as whole pages.
  int64_t pages_done(int64_t steps) const { return steps / (draw + read); }
};
constexpr StepWeights kTypedPdfSteps{20, 1};
constexpr StepWeights kScannedPdfSteps{1, 8};
constexpr StepWeights kInkPageSteps{1, 4};
// A text layer on a picture covering this much of the page is a scan's.
constexpr float kScanCover = 0.5f;

StepWeights weights_for(const PdfPageText& first) {
  const bool typed = !first.lines.empty() && first.picture_cover.value_or(0) < kScanCover;
  return typed ? kTypedPdfSteps : kScannedPdfSteps;
}

// The last document page the note's pages lie on: how far one helper run
// reading their printed text must go.
int64_t last_document_page(const std::vector<PageRow>& rows, const std::optional<std::vector<int64_t>>& map) {
  int64_t last = 1;
  for (const PageRow& row : rows) last = std::max(last, document_page_under(row.page_no, map).value_or(row.page_no));
  return last;
}

Status record_cloud_page_reading(store::Connection& conn, std::string_view doc_id, std::string_view model,
                                 const jobs::Clock& clock) {
  const jobs::OutboundPermit permit{"page-images", "ink-convert", "anthropic"};
  return store::append_processed_by(conn, doc_id, jobs::new_processed_by(permit, model, clock.now_ms(), std::nullopt));
}

// What the conversion said about a page reaches the log with the note's id,
// where someone asking why a page read poorly can find it; the lines alone
// go into the archive.
void log_page_notes(std::string_view doc_id, int64_t page_no, const std::vector<std::string>& notes) {
  for (const std::string& note : notes)
    logger()->info("page conversion note doc={} page={} note={}", doc_id, page_no, note);
}

store::ConvertedPage converted_page(int64_t page_no, InkPageOutcome outcome) {
  for (auto& line : outcome.lines)
    if (!line.page_no) line.page_no = page_no;
  return store::ConvertedPage{page_no, std::move(outcome.lines)};
}

// A page whose picture is gone from the media folder (removed by hand, or a
// copy of the archive that left it out) cannot be read; the note's pages are
// then drawn afresh from its stored material.
bool picture_missing(const fs::path& media_dir, const PageRow& row) {
  if (row.image_sha == kPendingRaster) return false;
  auto path = store::media_path(media_dir, row.image_sha, row.image_ext);
  std::error_code ec;
  return path && !fs::exists(*path, ec);
}

Status finish_empty_notebook(const WorkerEnv& env, const Job& job, std::string_view doc_id) {
  auto lock = env.db->lock();
  BM_TRY(store::Transaction tx, lock->begin());
  BM_TRY_STATUS(jobs::require_live_job(*lock, job.id));
  BM_TRY_STATUS(search::delete_document_index(*lock, doc_id));
  BM_TRY_STATUS(store::segments::replace_all(*lock, doc_id, {}));
  BM_TRY_STATUS(jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Ready, std::nullopt, *env.clock));
  BM_TRY_STATUS(jobs::update_job_progress(*lock, job.id, 0, 0, kNoWrittenPages));
  BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt, *env.clock));
  return tx.commit();
}

Status run_normal_conversion(const InkJobServices& services, const Job& job, const WorkerEnv& env,
                             const fs::path& helper, const CancelFlag& cancel) {
  if (!job.doc_id) return fail(jobs::app_error_msg("an ink job with no document"));
  const std::string& doc_id = *job.doc_id;
  BM_TRY(InkJobContext ctx, load_ink_job_context(*env.db, doc_id, true));
  if (ctx.doc.modality != store::Modality::Ink)
    return fail(jobs::app_error_msg(std::string(not_handwriting_text(ctx.doc.modality))));
  // What the fetch could not bring (a page the tablet had no file for) is
  // said on the note until a fetch brings it whole; an earlier failure's text
  // goes once the conversion succeeds, and so does what an earlier
  // conversion said: this one says its own.
  const std::optional<std::string> kept_text =
      ctx.doc.status == store::DocumentStatus::Failed ? std::nullopt : kept_before_conversion(ctx.doc.error);
  ConversionProblems problems;

  for (const PageRow& row : ctx.pages)
    if (picture_missing(env.media_dir, row)) problems.redrawn.push_back(row.page_no);
  if (!problems.redrawn.empty()) {
    logger()->warn("a page picture is missing from the media folder; the pages are drawn again doc={}", doc_id);
    ctx.pages.clear();
  }
  int64_t drawn_pages = 0;  // the pages drawn by this job, before any is read
  StepWeights weights = kInkPageSteps;
  if (ctx.pages.empty()) {
    // Drawing a long PDF takes minutes: the job shows the pages drawn so far.
    PageMaterialEnv material{env.db.get(), env.media_dir, helper, services.helper_limit};
    material.first_page_text = [&](const PdfPageText& first) { weights = weights_for(first); };
    material.page_step = [&](int64_t drawn, int64_t count) {
      drawn_pages = count;
      return progress_step(env, job, weights.pages_done(drawn * weights.draw), count,
                           fmt::format("Drawing page {} of {}.", std::min(drawn + 1, count), count), kPagesUnit);
    };
    material.cancel = cancel.get();
    material.page_not_drawn = [&](int64_t, const AppError& why) {
      if (!problems.undrawn_why.empty()) return;
      // The helper's own word, without the name of its subcommand.
      std::string text = why.message();
      constexpr std::string_view kSubcommand = "pdf-page: ";
      if (text.starts_with(kSubcommand)) text.erase(0, kSubcommand.size());
      problems.undrawn_why = std::move(text);
    };
    BM_TRY(int64_t made, materialise_pages(material, doc_id, job.id));
    if (made == 0) {
      if (ctx.doc.media_ext == ingest::kInqManifestExt) return finish_empty_notebook(env, job, doc_id);
      return fail(jobs::app_error_msg("That note has no page images to convert."));
    }
    auto lock = env.db->lock();
    BM_TRY(ctx.pages, read_page_rows(*lock, doc_id));
  }
  {
    auto lock = env.db->lock();
    BM_TRY_STATUS(jobs::require_live_job(*lock, job.id));
    BM_TRY_STATUS(
        jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Processing, kept_text, *env.clock));
  }
  std::optional<StagedPagePdf> staged = stage_pdf_for_page_text(env.media_dir, ctx.doc);
  InkPageConverter convert = make_converter(services, helper, ctx, cancel);

  const auto n = static_cast<int64_t>(ctx.pages.size());
  // A note whose pages were drawn before counts its pages as they are read.
  if (drawn_pages == 0) weights = StepWeights{0, 1};
  const int64_t drawing_steps = drawn_pages * weights.draw;
  // One helper run reads the printed text of every page, however long the PDF.
  std::optional<PdfTextPages> printed_pages;
  if (staged)
    printed_pages.emplace(helper, staged->file.path(), last_document_page(ctx.pages, staged->redirection_map),
                          services.helper_limit, cancel.get());
  std::vector<store::ConvertedPage> pages;
  bool used_cloud = false;
  int64_t pdf_pages = 0;  // the staged PDF's, once a reply has said
  for (int64_t i = 0; i < n; ++i) {
    const PageRow& row = ctx.pages[static_cast<size_t>(i)];
    BM_TRY_STATUS(progress_step(env, job, weights.pages_done(drawing_steps + i * weights.read), n,
                                fmt::format("Converting page {} of {}.", i + 1, n), kPagesUnit));
    if (row.image_sha == kPendingRaster) {
      problems.undrawn.push_back(row.page_no);
      problems.drawn_from_strokes = problems.drawn_from_strokes || row.strokes_sha.has_value();
      log_page_notes(doc_id, row.page_no,
                     {std::string(row.strokes_sha ? kNoPictureNote : kNoDocumentPictureNote)});
      pages.push_back(store::ConvertedPage{row.page_no, {}});
      continue;
    }
    if (picture_missing(env.media_dir, row))
      return fail(AppError::msg(fmt::format(
          "The picture of page {} is missing from the archive's media folder, so it could not be read; "
          "converting the note again draws its pages afresh.",
          row.page_no)));
    InkPageRequest request;
    BM_TRY(request.image, store::media_path(env.media_dir, row.image_sha, row.image_ext));
    request.image_ext = row.image_ext;
    request.page_no = row.page_no;
    request.has_document_under = staged && staged->under_ink;
    if (row.strokes_sha)
      if (auto strokes = store::read_media(env.media_dir, *row.strokes_sha, "rm"))
        request.strokes = std::string(strokes->begin(), strokes->end());
    std::optional<TempFile> picture;  // the page drawn again to be read, for as long as it is
    if (staged) {
      // A page the map puts over no document page reads its own number's text.
      const int64_t under = document_page_under(row.page_no, staged->redirection_map).value_or(row.page_no);
      // A notebook's page past the PDF's last has no document page under it.
      const bool past_the_pdf = pdf_pages > 0 && under > pdf_pages;
      auto printed = past_the_pdf ? Result<PdfPageText>(PdfPageText{}) : printed_pages->page(under);
      if (!printed && printed.error().is(ErrorKind::Cancelled)) return fail(printed.error());
      if (printed) {
        if (printed->pages > 0) pdf_pages = printed->pages;
        if (auto cut = printed->characters_read) {
          log_page_notes(doc_id, row.page_no,
                         {fmt::format("This page's text layer holds {} characters, more than are read of one page; "
                                      "the first {} of them, from its top, were read.",
                                      cut->first, cut->second)});
          problems.cut.push_back({row.page_no, cut->first, cut->second});
        }
        // A page that is the document's page alone is recognised in its own
        // proportions, whatever the stored picture's.
        if (!row.strokes_sha && printed->page_size)
          if (auto read_at = size_to_read(*printed->page_size, PixelSize{static_cast<uint32_t>(row.width),
                                                                         static_cast<uint32_t>(row.height)}))
            request.picture_to_read = [&, at = *read_at, under]() -> Result<fs::path> {
              BM_TRY(TempFile drawn, draw_page_to_read(helper, staged->file.path(), under, at,
                                                       services.helper_limit, cancel.get()));
              picture = std::move(drawn);
              return picture->path();
            };
        request.printed = std::move(printed->lines);
        request.printed_picture_cover = printed->picture_cover;
      } else {
        logger()->warn("no printed text for this page page={} error={}", row.page_no, printed.error().message());
        // A run that ended without a word names the staged copy, which the
        // user never saw.
        const std::string& why = printed.error().message();
        problems.unread.push_back({row.page_no, why.starts_with("the sidecar read no text from page ")
                                                     ? "the helper program stopped while reading it and gave no answer"
                                                     : why});
        problems.text_under_ink = staged->under_ink;
      }
    }
    BM_TRY(InkPageOutcome outcome, convert(request));
    picture.reset();
    log_page_notes(doc_id, row.page_no, outcome.notes);
    used_cloud = used_cloud || outcome.escalated;
    pages.push_back(converted_page(row.page_no, std::move(outcome)));
  }
  printed_pages.reset();
  staged.reset();

  {
    auto lock = env.db->lock();
    BM_TRY(store::Transaction tx, lock->begin());
    BM_TRY_STATUS(jobs::require_live_job(*lock, job.id));
    BM_TRY_STATUS(store::replace_page_segments(*lock, doc_id, std::move(pages)));
    if (used_cloud)
      BM_TRY_STATUS(record_cloud_page_reading(*lock, doc_id, ctx.settings.anthropic_model, *env.clock));
    const std::optional<std::string> said = note_text_after_conversion(
        kept_text, problems.empty() ? std::string() : conversion_problems_text(problems, users_file_name(*lock, doc_id)));
    BM_TRY_STATUS(jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Ready, said, *env.clock));
    BM_TRY_STATUS(jobs::update_job_progress(*lock, job.id, n, n, kConverted));
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt, *env.clock));
    BM_TRY_STATUS(tx.commit());
  }
  logger()->info("converted handwriting doc={} pages={} escalated={}", doc_id, n, used_cloud);
  return {};
}

Status ensure_current(const WorkerEnv& env, const ingest::Replacement& r) {
  auto lock = env.db->lock();
  return ingest::ensure_replacement_current(*lock, r);
}

Status run_inq_refresh(const InkJobServices& services, const Job& job, const WorkerEnv& env, const fs::path& helper,
                       ingest::PendingSnapshot snapshot, const CancelFlag& cancel) {
  if (!job.doc_id) return fail(jobs::app_error_msg("An inq refresh has no notebook"));
  const std::string& doc_id = *job.doc_id;
  BM_TRY(InkJobContext ctx, load_ink_job_context(*env.db, doc_id, false));
  if (ctx.doc.media_sha == snapshot.sha && ctx.doc.status == store::DocumentStatus::Ready) {
    auto lock = env.db->lock();
    BM_TRY(store::Transaction tx, lock->begin());
    BM_TRY_STATUS(jobs::require_live_job(*lock, job.id));
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt, *env.clock));
    return tx.commit();
  }
  const ingest::Replacement replacement{job.id, doc_id, std::move(snapshot)};
  const ingest::PendingSnapshot& snap = replacement.snapshot;
  BM_TRY_STATUS(ensure_current(env, replacement));

  BM_TRY(fs::path folder, ingest::inq_pending_snapshot_path(env.media_dir, snap.sha));
  BM_TRY(std::vector<uint8_t> manifest_bytes, store::read_media(folder, snap.sha, ingest::kInqManifestExt));
  BM_TRY(tablets::inq::Manifest manifest,
         tablets::inq::deserialize_inq_manifest(std::span<const uint8_t>(manifest_bytes)));
  if (manifest.notebook.id != ctx.doc.external_id.value_or(""))
    return fail(jobs::app_error_msg("The replacement belongs to a different inq notebook"));

  BM_TRY(std::vector<store::PageRecord> drawn,
         render_inq_notebook_pages(folder, manifest, [&](int64_t, int64_t) -> Status {
           BM_TRY_STATUS(unless_stopping(env));
           return ingest::check_replacement_step(*env.db, replacement);
         }));
  InkPageConverter convert = make_converter(services, helper, ctx, cancel);

  const auto n = static_cast<int64_t>(drawn.size());
  std::vector<store::ConvertedPage> pages;
  bool used_cloud = false;
  for (int64_t i = 0; i < n; ++i) {
    const store::PageRecord& page = drawn[static_cast<size_t>(i)];
    BM_TRY_STATUS(unless_stopping(env));
    {
      auto lock = env.db->lock();
      BM_TRY_STATUS(ingest::ensure_replacement_current(*lock, replacement));
      BM_TRY_STATUS(jobs::update_job_progress(*lock, job.id, i, n, "Converting replacement handwriting."));
    }
    InkPageRequest request;
    BM_TRY(request.image, store::media_path(folder, page.image_sha, page.image_ext));
    request.image_ext = page.image_ext;
    request.page_no = page.page_no;
    BM_TRY(InkPageOutcome outcome, convert(request));
    log_page_notes(doc_id, page.page_no, outcome.notes);
    used_cloud = used_cloud || outcome.escalated;
    pages.push_back(converted_page(page.page_no, std::move(outcome)));
  }
  BM_TRY_STATUS(ensure_current(env, replacement));

  // Held from copying the pages in until the folder is gone, so the inq
  // source's prune cannot take the snapshot from under the install.
  std::unique_lock files(ingest::inq_files_lock());
  BM_TRY(store::StoredMedia stored_manifest,
         store::store_media_bytes(env.media_dir, std::span<const uint8_t>(manifest_bytes), ingest::kInqManifestExt));
  for (const store::PageRecord& page : drawn) {
    BM_TRY(std::vector<uint8_t> image, store::read_media(folder, page.image_sha, page.image_ext));
    BM_TRY(store::StoredMedia copied, store::store_media_bytes(env.media_dir, std::span<const uint8_t>(image), page.image_ext));
    if (copied.sha != page.image_sha)
      return fail(AppError::io(fmt::format("the page image {} changed while it was copied", page.image_sha)));
  }
  {
    auto lock = env.db->lock();
    BM_TRY(store::Transaction tx, lock->begin());
    BM_TRY_STATUS(ingest::ensure_replacement_current(*lock, replacement));
    BM_TRY_STATUS(search::delete_document_index(*lock, doc_id));
    BM_TRY_STATUS(store::write_document_pages(*lock, doc_id, drawn));
    BM_TRY_STATUS(store::replace_page_segments(*lock, doc_id, std::move(pages)));
    BM_TRY_STATUS(store::set_document_media(*lock, doc_id, stored_manifest.sha, ingest::kInqManifestExt,
                                            static_cast<int64_t>(stored_manifest.byte_size), std::nullopt));
    for (const store::ProcessedBy& entry : snap.released) BM_TRY_STATUS(store::append_processed_by(*lock, doc_id, entry));
    if (used_cloud)
      BM_TRY_STATUS(record_cloud_page_reading(*lock, doc_id, ctx.settings.anthropic_model, *env.clock));
    BM_TRY_STATUS(jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Ready, std::nullopt, *env.clock));
    if (n > 0)
      BM_TRY_STATUS(jobs::update_job_progress(*lock, job.id, n, n, kConverted));
    else
      BM_TRY_STATUS(jobs::update_job_progress(*lock, job.id, 0, 0, kNoWrittenPages));
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt, *env.clock));
    BM_TRY_STATUS(tx.commit());
  }
  // The snapshot's job is done; what cannot be removed is left for the prune.
  std::error_code ec;
  fs::remove_all(folder, ec);
  files.unlock();
  logger()->info("installed a replacement notebook doc={} pages={} escalated={}", doc_id, n, used_cloud);
  return {};
}

// A cancelled conversion changed nothing but the status: a note with lines
// keeps them and is ready as it was; one never read is left failed, so that
// it asks to be converted. "queued" with no job would wait for ever, and the
// status before "processing" is not kept (a job re-run after a restart finds
// its own "processing" there).
Status restore_after_cancel(store::Connection& conn, const store::Document& doc, const jobs::Clock& clock) {
  BM_TRY(int64_t lines, store::count_segments(conn, doc.id));
  if (lines > 0) return jobs::set_document_status(conn, doc.id, store::DocumentStatus::Ready, std::nullopt, clock);
  return jobs::set_document_status(conn, doc.id, store::DocumentStatus::Failed, AppError::cancelled().message(),
                                   clock);
}

bool still_running(const WorkerEnv& env, const Job& job) {
  auto lock = env.db->lock();
  auto state = jobs::read_job_state(*lock, job.id);
  return state && *state == jobs::JobState::Running;
}

}  // namespace

Status run_ink_job(const InkJobServices& services, const Job& job, const WorkerEnv& env) {
  std::optional<std::string> payload;
  {
    auto lock = env.db->lock();
    BM_TRY_STATUS(jobs::require_live_job(*lock, job.id));
    BM_TRY(payload, jobs::read_job_payload(*lock, job.id));
  }
  BM_TRY(std::optional<ingest::PendingSnapshot> snapshot, ingest::deserialize_pending_snapshot(payload));
  const fs::path helper = services.helper();
  // Set when the row stops running or the workers stop, so a helper drawing,
  // reading or recognising a page, or a cloud request, is ended rather than
  // waited for.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  jobs::CancelWatch watch(env, job.id, cancel);
  if (snapshot) return run_inq_refresh(services, job, env, helper, std::move(*snapshot), cancel);
  return run_normal_conversion(services, job, env, helper, cancel);
}

jobs::ClaimBody ink_job_body(InkJobServices services) {
  return [services = std::move(services)](const Job& job, const WorkerEnv& env) -> Result<jobs::JobOutcome> {
    Status ran = run_ink_job(services, job, env);
    if (!ran && env.stop->is_set() && still_running(env, job)) {
      // Ended by the program's stop, not by the user: the row stays running
      // and the note as it is; the launch's recovery queues the job again.
      logger()->info("ink conversion interrupted by shutdown job={}", job.id);
      jobs::JobOutcome interrupted;
      interrupted.interrupted = true;
      return interrupted;
    }
    BM_TRY_STATUS(std::move(ran));
    env.notify();
    return jobs::JobOutcome{};
  };
}

void close_ink_job_failure(const Job& job, const AppError& error, const WorkerEnv& env) {
  const std::string text = jobs::job_failure_text(error);
  auto closed = [&]() -> Status {
    auto lock = env.db->lock();
    BM_TRY(store::Transaction tx, lock->begin());
    BM_TRY(std::optional<jobs::JobState> state, jobs::read_job_state(*lock, job.id));
    if (!state) return tx.commit();
    BM_TRY(std::optional<std::string> payload, jobs::read_job_payload(*lock, job.id));
    const bool note_job = job.doc_id && !ingest::is_inq_refresh_payload(payload);
    if (*state == jobs::JobState::Cancelled) {
      BM_TRY_STATUS(settle_cancelled_ink_job(*lock, job, *env.clock));
    } else if (jobs::is_live(*state)) {
      BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Failed, text, *env.clock));
      if (note_job)
        BM_TRY_STATUS(
            jobs::set_document_status(*lock, *job.doc_id, store::DocumentStatus::Failed, text, *env.clock));
    }
    return tx.commit();
  }();
  if (closed) env.notify();
}

Status settle_cancelled_ink_job(store::Connection& conn, const Job& job, const jobs::Clock& clock) {
  if (job.kind != jobs::JobKind::InkConvert || !job.doc_id) return {};
  BM_TRY(std::optional<std::string> payload, jobs::read_job_payload(conn, job.id));
  if (ingest::is_inq_refresh_payload(payload)) return {};
  BM_TRY(std::vector<Job> active, jobs::list_active_jobs(conn));
  for (const Job& a : active)
    if (a.id != job.id && a.doc_id == job.doc_id) return {};
  BM_TRY(store::Document doc, store::get_document(conn, *job.doc_id));
  // A job cancelled while queued finds the note as the fetch left it.
  if (doc.status != store::DocumentStatus::Processing && doc.status != store::DocumentStatus::Queued) return {};
  return restore_after_cancel(conn, doc, clock);
}

}  // namespace bm::ink
