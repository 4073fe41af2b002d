// Page images for conversion: a handwritten note that has no page rows yet
// gets one stored image and one row per page, made from the material its
// source left in the media store (a .rmdoc bundle, a cloud notebook manifest
// with its stroke files, a PDF, or an inq notebook manifest). Also stages the
// PDF under a notebook's ink, or an imported PDF itself, so the job can read
// its printed text.
//
// A page that cannot be parsed or drawn never fails the note: it becomes a
// "pending-raster" row (1404 x 1872, no text is read from it). Reading the
// material, storing a file and writing the rows do fail it. Staged PDFs live
// in the process's private temporary folder and are removed on every path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/helper_call.h"
#include "core/private_temp.h"
#include "ink/pdf_text_reader.h"
#include "ink/rm_bundle.h"
#include "store/archive_db.h"
#include "store/documents.h"

namespace bm::ink {

inline constexpr std::string_view kPendingRaster = "pending-raster";
inline constexpr int64_t kPlaceholderWidth = 1404;
inline constexpr int64_t kPlaceholderHeight = 1872;

// Run before each page is drawn with the pages drawn so far and the number to
// draw, and once more after the last: the job's check (the workers' stop and
// the job's row) and its progress. Its error ends the road with nothing
// written.
using PageStep = std::function<Status(int64_t drawn, int64_t count)>;

// What drawing pages needs: the archive (locked only for the job check, the
// document read and the row writes), the media store and the helper program.
struct PageMaterialEnv {
  store::ArchiveDb* db = nullptr;
  std::filesystem::path media_dir;
  std::filesystem::path helper;
  std::chrono::milliseconds helper_limit = kHelperAnswerLimit;
  PageStep page_step;  // empty: the pages are drawn without a check
  // Told the text of a PDF's first page, read for its page count before any
  // page is drawn. Empty: nobody asks.
  std::function<void(const PdfPageText&)> first_page_text;
  // Told each page kept without a picture ("pending-raster") and why it
  // could not be drawn. Empty: nobody asks.
  std::function<void(int64_t page_no, const AppError& why)> page_not_drawn;
  // Set once the job is cancelled or the workers stop: the helper call under
  // way is killed and the road ends with Cancelled. Null: never set.
  const std::atomic<bool>* cancel = nullptr;
};

// Makes the pages of a note by its media extension (exact case): "pdf",
// "rmdoc", "rmmanifest" or "inqmanifest"; anything else, or no media, makes
// none (0). Cancelled when the job is no longer queued or running at the start
// or (inq) while drawing. Returns the number of rows written.
Result<int64_t> materialise_pages(const PageMaterialEnv& env, std::string_view doc_id, std::string_view job_id);

// A staged PDF drawn page by page at 1404 x 1872; its page count comes from
// the helper's printed text of page 1 (at least one page is drawn). A PDF the
// helper cannot open fails with Msg "“{}” could not be read as a PDF", named
// as the user knows the note's file (users_file_name). The staged file is
// removed once the pages are drawn.
Result<int64_t> draw_document_pages(const PageMaterialEnv& env, std::string_view doc_id, TempFile staged);

// A cloud notebook: the pages with strokes (all pages when none has any) drawn
// over the PDF under them when the manifest names one. Msg "that note's index
// could not be read: {}" or "That note has no pages — its index lists none."
Result<int64_t> render_notebook_from_store(const PageMaterialEnv& env, std::string_view doc_id,
                                           std::string_view manifest_sha);

// An .rmdoc bundle: its stroke files numbered by the bundle's .content, drawn
// over the bundle's PDF when it has one. A bundle without stroke files is drawn
// as its PDF, or fails with Msg "That notebook has no pages with ink on them."
// Each stroke file is read from the bundle when its page is drawn.
Result<int64_t> draw_rmdoc_pages(const PageMaterialEnv& env, std::string_view doc_id, RmBundle& bundle);

// The stroke files of a bundle in page order with their page numbers: the
// .content's pages first, each numbered by its place in the list from 1 (ids
// without a stroke file keep their number), then the stroke files the content
// does not name, in bundle order, numbered on after the content's pages.
// Without a readable .content that lists pages: bundle order from 1.
struct NumberedStrokes {
  int64_t page_no = 0;
  BundleEntry entry;  // where its stroke file lies in the bundle
  bool operator==(const NumberedStrokes&) const = default;
};
std::vector<NumberedStrokes> number_bundle_pages(RmBundle& bundle);

// The note's file as its user knows it: the name of the file it was last
// seen as on this machine (a watched folder, a dropped file), else its title.
std::string users_file_name(store::Connection& conn, std::string_view doc_id);

// The PDF whose printed text the job reads, staged as "text-{document id}":
// the PDF under a notebook's ink, with the bundle's redirection map when it
// has one, or an imported PDF note itself.
struct StagedPagePdf {
  TempFile file;
  std::optional<std::vector<int64_t>> redirection_map;
  // False for an imported PDF: its pages are the document, no ink lies on
  // them, and a page without a text layer is read as a picture of its own.
  bool under_ink = true;
};
// None for a note without such a PDF, and on every failure.
std::optional<StagedPagePdf> stage_pdf_for_page_text(const std::filesystem::path& media_dir,
                                                     const store::Document& doc);

}  // namespace bm::ink
