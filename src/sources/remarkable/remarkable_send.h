// What sending a note to the tablet needs besides the command itself: the
// choice between the note's own PDF or EPUB and a PDF typeset from its lines
// by the helper program, the names and dates shown on the tablet, and the
// upload to the reMarkable cloud with one session renewal.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "sources/remarkable/remarkable_client.h"
#include "store/documents.h"
#include "store/segments.h"

namespace bm::ingest {

// The note's own file, sent unchanged.
struct OriginalFile {
  std::filesystem::path path;
  std::string content_type;  // "application/pdf" or "application/epub+zip"
};

struct TextPdfLine {
  std::optional<std::string> label;
  std::string text;
};

// What the helper's text-pdf reads on its standard input.
struct TextPdfRequest {
  std::string title;
  std::string subtitle;
  std::vector<TextPdfLine> lines;
};
// Compact: {"title","subtitle","lines":[{"label"?,"text"}]}.
std::string text_pdf_request_json(const TextPdfRequest& r);

using SendDocument = std::variant<OriginalFile, TextPdfRequest>;

// The path when something exists there.
std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path);
// "YYYY-MM-DD hh:mm" in the launch's local offset; "" outside the years
// -9999..9999.
std::string format_send_date(int64_t unix_ms);
// The title without control characters, trimmed, "Brindlemoor note" when
// empty, cut to 120 characters.
std::string tablet_document_name(std::string_view title);
// "m:ss", or "h:mm:ss" from one hour on; negative times count as 0.
std::string send_time_label(int64_t ms);

inline constexpr const char* kNothingToSend =
    "This note has no text yet, and it is not a PDF or EPUB, so there is nothing to send. Transcribe or convert it first.";

Result<SendDocument> build_send_document(const store::Document& doc, const std::vector<store::Segment>& segments,
                                         const store::SpeakerNames& speaker_names,
                                         const std::optional<std::filesystem::path>& media_path,
                                         std::string_view source_name, std::string_view date_text);

struct TypesetPdf {
  std::string bytes;
  int64_t pages = 0;
};

// Runs the helper's text-pdf into "{data dir}/tmp/send-{uuid}.pdf", reads the
// file and removes it. Blocks on the helper; once `cancel` is set the helper
// is killed and it fails with Cancelled.
Result<TypesetPdf> typeset_send_pdf(const std::filesystem::path& helper, const TextPdfRequest& request,
                                    const std::filesystem::path& data_dir,
                                    const std::atomic<bool>* cancel = nullptr);
AppError pdf_not_written_error(std::string_view io_error);

// The original-file rule: at most 100 MiB.
inline constexpr uint64_t kSendFileLimit = 104'857'600;
// "This file is {}.{} MB; reMarkable accepts uploads up to 100 MB." (MiB,
// rounded up to a tenth).
AppError send_file_too_large(uint64_t bytes);

// POST {upload base}/doc/v2/files with the content type, "rm-meta" and
// "rm-source"; one renewal and retry after a 401.
std::expected<void, UploadFailure> upload_to_tablet(RemarkableCloudClient& client, std::string_view upload_base,
                                                    std::string_view name, std::string_view content_type,
                                                    std::string_view bytes);

}  // namespace bm::ingest
