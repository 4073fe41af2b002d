// Send documents, their names and dates, typesetting through the helper and
// the upload.
#include "sources/remarkable/remarkable_send.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/helper_call.h"
#include "core/ids.h"
#include "core/utf8.h"
#include "search/dates.h"
#include "store/data_dir.h"
#include "store/text_trim.h"

namespace bm::ingest {

namespace {

// Prepares a note for the tablet and uploads it. build_send_document chooses between the note's
// own PDF or EPUB and a text request; the latter goes as JSON to the helper, which writes a PDF to
// a temporary path that is read back and deleted. upload_to_tablet then posts the bytes, renewing
// the user token once after a 401, and reports with each failure whether the note may have
// arrived. Name and date formatting answer unusable input with a default name or an empty date
// instead of an error.
std::string standard_base64(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  // The length libsodium gives includes the terminating NUL: three input bytes need a buffer of 5
  // and leave 4 characters after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Covers the C0 range, DEL and the C1 range, so line breaks and tabs in a title are dropped too.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string lower_ext(std::string_view ext) { return ascii_lower(ext); }

}  // namespace

std::string text_pdf_request_json(const TextPdfRequest& r) {
  Json lines = Json::array();
  for (const auto& l : r.lines) {
    Json line = Json::object();
    // A line without a label leaves the key out instead of sending null or an empty string.
    if (l.label) line["label"] = *l.label;
    line["text"] = l.text;
    lines.push_back(std::move(line));
  }
  Json j = Json::object();
  j["title"] = r.title;
  j["subtitle"] = r.subtitle;
  j["lines"] = std::move(lines);
  return json_text(j);
}

std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  auto st = std::filesystem::status(*path, ec);
  // A status that cannot be read counts as absent, so callers handle one case, no path, for both.
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  return path;
}

std::string format_send_date(int64_t unix_ms) {
  // Days and seconds of the local day, floored so times before 1970 work.
  // Past about 12,000 years either side the year check below answers anyway;
  // this bound keeps the arithmetic in range.
  constexpr int64_t kFar = 400'000'000'000'000;
  if (unix_ms < -kFar || unix_ms > kFar) return {};
  // Integer division rounds toward zero, so a negative remainder takes one more off. With no UTC
  // offset, -1 ms gives second -1, then day -1 and 86,399 seconds into it: 1969-12-31 23:59.
  int64_t local_s = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0) + local_utc_offset().total_seconds();
  int64_t days = local_s / 86400 - (local_s % 86400 < 0 ? 1 : 0);
  int64_t secs = local_s - days * 86400;
  search::CivilDate d = search::civil_from_days(days);
  if (d.year < -9999 || d.year > 9999) return {};
  // The sign is written apart so that four digits remain: year -44 becomes -0044, where padding
  // the signed number would give -044.
  std::string year = d.year < 0 ? fmt::format("-{:04}", -d.year) : fmt::format("{:04}", d.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", year, d.month, d.day, secs / 3600, secs % 3600 / 60);
}

std::string tablet_document_name(std::string_view title) {
  std::string kept;
  for (size_t pos = 0; pos < title.size();) {
    size_t len = utf8_char_bytes(title, pos);
    char32_t c = 0;
    // Only characters that decode to a control are dropped; bytes that do not decode are kept as
    // they are.
    if (!utf8_decode_at(title, pos, len, c) || !is_control(c)) kept.append(title.substr(pos, len));
    pos += len;
  }
  // Trimming comes after the removal, which can expose spaces at the edges, and before the cut, so
  // those spaces do not use up the 120 characters.
  std::string_view trimmed = store::trim_unicode_space(kept);
  if (trimmed.empty()) return "Brindlemoor note";
  return std::string(truncate_chars(trimmed, 120));
}

std::string send_time_label(int64_t ms) {
  // Negative times count as zero and parts of a second are dropped: 65,999 ms reads 1:05 and
  // 3,725,000 ms reads 1:02:05.
  int64_t s = std::max<int64_t>(0, ms) / 1000;
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

Result<SendDocument> build_send_document(const store::Document& doc, const std::vector<store::Segment>& segments,
                                         const store::SpeakerNames& speaker_names,
                                         const std::optional<std::filesystem::path>& media_path,
                                         std::string_view source_name, std::string_view date_text) {
  // Only PDF and EPUB go as they are, whatever the case of the extension. Other media, or a file
  // no longer on disk, fall through to the text, and a note without text then fails with
  // kNothingToSend.
  if (doc.media_ext && media_path) {
    std::string ext = lower_ext(*doc.media_ext);
    if (ext == "pdf") return OriginalFile{*media_path, "application/pdf"};
    if (ext == "epub") return OriginalFile{*media_path, "application/epub+zip"};
  }
  TextPdfRequest request;
  std::optional<int64_t> last_page;
  for (const auto& seg : segments) {
    std::string_view text = store::trim_unicode_space(seg.text);
    // Skipped before the page check, so a blank segment cannot use up its page's label.
    if (text.empty()) continue;
    TextPdfLine line{std::nullopt, std::string(text)};
    // A time wins over a page number, and a speaker shows only beside a time. Without times, a
    // page label appears when the page changes: segments on pages 3, 3 and 4 read Page 3, no
    // label, Page 4.
    if (seg.t_start_ms) {
      std::string label = send_time_label(*seg.t_start_ms);
      if (seg.speaker) {
        auto named = speaker_names.find(*seg.speaker);
        label = fmt::format("{} · {}", label, named != speaker_names.end() ? named->second : *seg.speaker);
      }
      line.label = std::move(label);
    } else if (seg.page_no && seg.page_no != last_page) {
      line.label = fmt::format("Page {}", *seg.page_no);
      last_page = seg.page_no;
    }
    request.lines.push_back(std::move(line));
  }
  if (request.lines.empty()) return fail(AppError::msg(kNothingToSend));
  request.title = tablet_document_name(doc.title);
  request.subtitle = fmt::format("{} · {}", source_name, date_text);
  if (doc.duration_ms) request.subtitle += fmt::format(" · {}", send_time_label(*doc.duration_ms));
  return request;
}

AppError pdf_not_written_error(std::string_view io_error) {
  return AppError::msg(fmt::format("the PDF was not written: {}", io_error));
}

Result<TypesetPdf> typeset_send_pdf(const std::filesystem::path& helper, const TextPdfRequest& request,
                                    const std::filesystem::path& data_dir, const std::atomic<bool>* cancel) {
  std::filesystem::path tmp = data_dir / "tmp";
  BM_TRY_STATUS(store::ensure_private_dir(tmp));
  // The random name keeps sends running at the same time from writing over each other's file.
  std::filesystem::path out = tmp / fmt::format("send-{}.pdf", uuid_v4());
  auto run = run_helper_call(helper, {"text-pdf", out.string()}, text_pdf_request_json(request), kHelperAnswerLimit,
                             HelperStderr::Drop, cancel);
  // The helper may have left part of a file, so it is removed here as well. Only Io errors are
  // reworded; the others keep their kind, so a stop still ends the command with Cancelled.
  if (!run) {
    std::error_code ec;
    std::filesystem::remove(out, ec);
    if (run.error().is(ErrorKind::Io))
      return fail(AppError::msg(fmt::format("could not run the helper to make the PDF: {}", run.error().text())));
    return fail(std::move(run).error());
  }
  int64_t pages = 0;
  std::istringstream lines(utf8_replacing_invalid(run->stdout_text));
  for (std::string line; std::getline(lines, line);) {
    JsonReadOptions options;
    options.all_duplicates_keep_last = true;
    auto json = parse_json_strict(line, options);
    // Output that is not a JSON object with a string type is passed over. An error line ends the
    // work at once; if several done lines arrive, the last one sets the count.
    if (!json || !json->is_object()) continue;
    auto type = json->find("type");
    if (type == json->end() || !type->is_string()) continue;
    if (*type == "error") {
      std::error_code ec;
      std::filesystem::remove(out, ec);
      auto message = json->find("message");
      return fail(AppError::msg(message != json->end() && message->is_string() ? message->get<std::string>()
                                                                              : "the PDF could not be made"));
    }
    if (*type == "done") {
      auto p = json->find("pages");
      // Anything but an integer from 0 to INT64_MAX counts as 0, which the check at the end turns
      // into a failure. Unsigned values are compared before the conversion because a larger one
      // would not fit.
      pages = p != json->end() && p->is_number_integer() && (p->is_number_unsigned() || p->get<int64_t>() >= 0) &&
                      (!p->is_number_unsigned() || p->get<uint64_t>() <= INT64_MAX)
                  ? p->get<int64_t>()
                  : 0;
    }
  }
  std::string bytes;
  {
    std::ifstream in(out, std::ios::binary);
    if (!in) {
      std::error_code ec;
      std::filesystem::remove(out, ec);
      return fail(pdf_not_written_error(std::strerror(errno)));
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::error_code ec;
      std::filesystem::remove(out, ec);
      return fail(pdf_not_written_error("the file could not be read"));
    }
  }
  // The bytes are in memory now, so the file goes whether or not the result turns out usable.
  std::error_code ec;
  std::filesystem::remove(out, ec);
  if (pages == 0 || bytes.empty()) return fail(AppError::msg("the helper did not produce a PDF"));
  return TypesetPdf{std::move(bytes), pages};
}

AppError send_file_too_large(uint64_t bytes) {
  constexpr uint64_t mib = 1'048'576;
  // Rounded up to a tenth, so a file just over the limit never reads as exactly 100.0: 104,857,601
  // bytes give 1001 tenths, shown as 100.1 MB.
  uint64_t tenths = (bytes * 10 + mib - 1) / mib;
  return AppError::msg(
      fmt::format("This file is {}.{} MB; reMarkable accepts uploads up to 100 MB.", tenths / 10, tenths % 10));
}

// The flag in a failure decides whether remarkable_send takes its ledger entry back. Failures
// before the post, a failed renewal and refusals below 500 say false; a status of 500 or more says
// true, since the service may have stored the note before failing. Transport failures keep the
// flag post_bytes gave them.
std::expected<void, UploadFailure> upload_to_tablet(RemarkableCloudClient& client, std::string_view upload_base,
                                                    std::string_view name, std::string_view content_type,
                                                    std::string_view bytes) {
  if (content_type != "application/pdf" && content_type != "application/epub+zip")
    return std::unexpected(
        UploadFailure{AppError::msg(fmt::format("reMarkable accepts PDF and EPUB here, not {}", content_type)), false});
  std::string url = fmt::format("{}/doc/v2/files", upload_base);
  auto token = remarkable_session_token(client);
  if (!token) return std::unexpected(UploadFailure{std::move(token).error(), false});
  Json meta = Json::object();
  meta["file_name"] = std::string(name);
  // The name travels in a header, which cannot carry arbitrary Unicode reliably, so its JSON is
  // sent as base64, which is plain ASCII.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", std::string(content_type)},
      {"rm-meta", standard_base64(json_text(meta))},
      {"rm-source", "RoR-Browser"}};
  auto answer = client.transport().post_bytes(url, *token, headers, bytes);
  // A 401 means the upload was refused for its token, so the same bytes are posted again with a
  // new one. There is one retry only; a second 401 ends in the refusal below.
  if (answer && answer->status == 401) {
    auto renewed = renew_remarkable_session(client);
    if (!renewed) return std::unexpected(UploadFailure{std::move(renewed).error(), false});
    answer = client.transport().post_bytes(url, *renewed, headers, bytes);
  }
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        UploadFailure{refusal_error("the upload to your reMarkable", answer->status), answer->status >= 500});
  return {};
}

}  // namespace bm::ingest
