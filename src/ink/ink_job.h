// The ink-convert job: a handwritten note's pages become located text lines.
// The normal road makes the page images when the note has none, converts the
// pages one by one and writes the lines, the ledger and the status in one
// transaction; the inq refresh road ("inq-refresh:" payload) converts a newer
// snapshot of an inq notebook and installs it only while the note is still the
// one the snapshot replaces. The page conversion itself is handed in, so the
// job does not depend on how pages are read.
//
// The body runs on the ink worker's own thread, one job at a time; the archive
// lock is taken only for short steps and the final transaction, never while a
// page is drawn, read by the helper or converted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/helper_call.h"
#include "ink/pdf_text_reader.h"
#include "jobs/job.h"
#include "jobs/worker_loops.h"
#include "store/segments.h"
#include "store/settings.h"

namespace bm::ink {

// One page handed to the converter.
struct InkPageRequest {
  std::filesystem::path image;       // the page image file
  std::string image_ext;             // as stored ("png")
  // The picture to recognise when it is not the stored one, drawn when the
  // page is first read (see InkPageInput); empty: the stored picture.
  std::function<Result<std::filesystem::path>()> picture_to_read;
  std::vector<PrintedLine> printed;  // the printed text of the document page under the ink
  // The share of that page its pictures cover, when its text layer is thin.
  std::optional<float> printed_picture_cover;
  std::optional<std::string> strokes;  // the page's stroke file, when it has one that could be read
  int64_t page_no = 0;
  bool has_document_under = false;  // a PDF under the ink was staged for the note
};

// What a converted page gives back.
struct InkPageOutcome {
  int64_t page_no = 0;
  std::vector<store::NewSegment> lines;  // the page's lines in reading order
  std::vector<std::string> notes;        // said to the user about the conversion
  bool escalated = false;                // the cloud model read the page
};

// What a job's converter is made from, once per job: the helper program found
// when the job started, whether the note's source lets page images go to the
// cloud model, that model, and the tier read from the settings when the job ran.
struct InkConversionSetup {
  std::filesystem::path helper;
  bool cloud_allowed = false;
  std::string model;
  store::InkTier tier = store::InkTier::Auto;
  // The job's flag, set once its row stops running or the workers stop: the
  // recogniser's helper and a cloud request under way then end with
  // Cancelled rather than finish the page. Never null in a job.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

using InkPageConverter = std::function<Result<InkPageOutcome>(const InkPageRequest&)>;
using MakeInkPageConverter = std::function<InkPageConverter(const InkConversionSetup&)>;

struct InkJobServices {
  std::function<std::filesystem::path()> helper;  // where the helper program is
  MakeInkPageConverter make_converter;
  std::chrono::milliseconds helper_limit = kHelperAnswerLimit;
};

// The page's note for a row without a picture.
inline constexpr std::string_view kNoPictureNote =
    "This page could not be drawn from its strokes, so there was no image to read. Its text and geometry are "
    "missing; the rest of the notebook is not.";

// The page's note for a document page without a picture.
inline constexpr std::string_view kNoDocumentPictureNote =
    "This page could not be drawn from the document, so there was no image to read. Its text is missing; the "
    "rest of the note is not.";

// Runs one job to its end. On success the job's row is already closed done;
// Cancelled when the row stopped being queued or running at a check.
Status run_ink_job(const InkJobServices& services, const jobs::Job& job, const jobs::WorkerEnv& env);

// The ink worker's body: run_ink_job, and archive-changed after a success.
jobs::ClaimBody ink_job_body(InkJobServices services);

// The ink worker's closing of a failed or cancelled job, in one transaction:
// a cancelled job settles its note (settle_cancelled_ink_job); a failed one
// (still queued or running) is closed failed and its note marked failed with
// the message. A refresh job never touches the note. Archive errors are
// dropped.
void close_ink_job_failure(const jobs::Job& job, const AppError& error, const jobs::WorkerEnv& env);

// The note of a cancelled conversion, whether it was running or still
// queued, when no other live job names it: from "queued" or "processing" to
// "ready" when it has lines and to "failed" ("cancelled") when it has none.
// Any other job, a refresh or a note in another state is left alone. The
// caller holds the archive lock.
Status settle_cancelled_ink_job(store::Connection& conn, const jobs::Job& job, const jobs::Clock& clock);

}  // namespace bm::ink
