// The HiNotes answers' reader, the list pages and their cursor, and sync and
// fetch. The token travels in the "accesstoken" header marked secret, so a
// redirect to another origin arrives without it.
#include "sources/hidock/hinotes_adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/ids.h"
#include "core/private_temp.h"
#include "core/unique_fd.h"
#include "ingest/guarded_work.h"
#include "sources/hidock/hidock_usb_adapter.h"
#include "ingest/http_fetcher.h"
#include "ingest/permits.h"
#include "jobs/job_helpers.h"
#include "store/data_dir.h"
#include "store/media_store.h"
#include "store/text_trim.h"

#ifndef BM_HINOTES_BASE
// A definition given by the build wins; this one applies only when there is none.
#define BM_HINOTES_BASE ""
#endif
#ifndef BM_HINOTES_HANDOVER_HOST
#define BM_HINOTES_HANDOVER_HOST ""
#endif

namespace bm::ingest {

namespace {

// Used for HTTP 401 and 403 and also for error code 10000 inside a successful reply, as both call
// for a new sign-in.
constexpr std::string_view kExpired = "HiNotes sign-in expired. Sign in again in Settings → Sources → HiDock.";
constexpr std::string_view kIncomplete = "HiNotes audio download was incomplete.";

AppError msg(std::string_view text) { return AppError::msg(std::string(text)); }

AppError status_error(int status) {
  if (status == 401 || status == 403) return msg(kExpired);
  return AppError::msg(fmt::format("HiNotes refused the request (HTTP {}). Try syncing again.", status));
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::optional<int64_t> signed_integer(const Json& v) {
  auto n = json_to_i64(v);
  return n ? std::optional<int64_t>(*n) : std::nullopt;
}

// The temporary file of a download, made when the first byte arrives and
// removed when the fetch ends, however it ends.
class AudioFile {
 public:
  explicit AudioFile(std::filesystem::path media) : media_(std::move(media)) {}

  Status write(std::string_view piece) {
    // Opening is put off until there is something to write, so an empty reply leaves no file
    // behind and the same object can take a second download. Later pieces continue at the
    // descriptor's offset.
    if (!fd_) {
      BM_TRY_STATUS(store::ensure_private_dir(media_));
      auto path = media_ / fmt::format(".hinotes-{}", uuid_v4());
      fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd_) return fail(AppError::io_errno(errno, "creating the HiNotes download file"));
      // Takes charge of the path only after the open succeeded, so a path that could not be
      // created is not removed either.
      file_ = TempFile(std::move(path));
    }
    return write_all(fd_.get(), piece, "writing the HiNotes recording");
  }
  // A reference, so that fetch can move the descriptor into the store while this object still
  // removes the temporary name. It is empty until a byte has been written.
  UniqueFd& fd() { return fd_; }

 private:
  std::filesystem::path media_;
  UniqueFd fd_;
  TempFile file_;
};

struct Streamed {
  uint64_t written = 0;
  std::optional<uint64_t> length;  // the reply's stated content length
};

// GETs one audio address into `file`, reporting progress as bytes arrive,
// and stops before the file would pass max_bytes (a stated length past it
// stops it at once).
Result<Streamed> stream_audio(const net::HttpClient& client, const std::string& url, std::string_view token,
                              std::string_view unreachable, AudioFile& file, uint64_t max_bytes,
                              const SyncContext& ctx) {
  // Prepared up front because two places need it: the stated length in the head and the running
  // count in the body.
  const AppError too_large = msg(fmt::format(
      "HiNotes sent more than {} MB for this recording, so Brindlemoor stopped reading it.", megabytes_text(max_bytes)));
  net::Request req = net::Request::get(url);
  req.add_header("accesstoken", token, /*secret=*/true);
  std::optional<int> status;
  std::optional<AppError> own;  // why our sink stopped the body
  Streamed got;
  // Picks the body's receiver once the status and headers are known. Both lambdas refer to this
  // function's locals, which is sound because send finishes before the function returns.
  net::SinkForHead choose = [&](const net::ReplyHead& head) -> net::BodySink {
    status = head.status;
    // Keeps the body of an error reply out of the audio file. The word "refused" does not reach
    // the user, since the status is reported first below.
    if (!is_2xx(head.status)) return [](std::string_view) -> Status { return fail(AppError::msg("refused")); };
    if (auto cl = head.header("content-length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      // The whole header value has to be a number that fits; "12a" or an overflowing value counts
      // as no stated length.
      if (ec == std::errc() && end == cl->data() + cl->size()) got.length = n;
    }
    // Only noted here, as the head has no way to fail. The first piece then returns it, and if no
    // piece comes, the test after send does.
    if (got.length && *got.length > max_bytes) own = too_large;
    return [&](std::string_view piece) -> Status {
      if (own) return fail(*own);
      // Writing an empty piece would create the file for nothing.
      if (piece.empty()) return {};
      if (ctx.cancelled()) own = AppError::cancelled();
      // Tested before the write, so the piece that would cross the limit is dropped whole: with a
      // limit of 100 and 90 written, a piece of 20 makes 110 and stops the download with 90 in the
      // file.
      if (!own && got.written + piece.size() > max_bytes) own = too_large;
      if (!own)
        if (auto w = file.write(piece); !w) own = w.error();
      if (own) return fail(*own);
      // Counts only what has reached the file, so the later comparison with the stated length
      // covers stored bytes.
      got.written += piece.size();
      std::optional<int64_t> total;
      if (got.length) total = static_cast<int64_t>(*got.length);
      // Without a stated length the total stays unset and only the byte count is reported.
      ctx.report(SyncProgress{static_cast<int64_t>(got.written), total, std::nullopt, "bytes"});
      return {};
    };
  };
  auto ex = client.send(req, choose);
  // No reply came at all. A cancelled request keeps its own error instead of being shown as a
  // connection problem.
  if (!ex) {
    if (ex.error().is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
    return fail(msg(unreachable));
  }
  // Has to come before the body's errors, because a refused status makes the sink fail on purpose.
  // The reply's own head is used if the sink was never chosen.
  if (!status || !is_2xx(*status)) return fail(status_error(status.value_or(ex->head.status)));
  // The reason kept by the sink goes ahead of the body error, which is merely its consequence.
  if (own) return fail(std::move(*own));
  if (ex->body_error) {
    if (ex->body_error->is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
    // A body that broke off before its stated length is an incomplete download.
    if (got.length && got.written != *got.length) return fail(msg(kIncomplete));
    return fail(AppError::io(fmt::format("reading the HiNotes recording: {}", ex->body_error->text())));
  }
  // A body that ended without an error may still differ from its stated length; fetch compares the
  // two once it has settled which stream to use.
  return got;
}

// base + path + "?noteId=" + the id form-encoded; none when the result is no address.
std::optional<std::string> note_address(std::string_view base, std::string_view path, std::string_view note_id) {
  // add_query encodes the id, so characters such as & or # in it cannot add parameters or cut the
  // address short.
  net::Request req = net::Request::get(std::string(base) + std::string(path));
  req.add_query("noteId", note_id);
  if (!net::url_origin(req.url)) return std::nullopt;
  return req.url;
}

}  // namespace

HiNotesAddresses default_hinotes_addresses() {
  HiNotesAddresses a;
  // The paths appended to the base begin with a slash, so trailing ones are taken off to avoid a
  // double slash.
  a.base = BM_HINOTES_BASE;
  a.handover_host = BM_HINOTES_HANDOVER_HOST;
  while (a.base.ends_with('/')) a.base.pop_back();
  return a;
}

// A missing field keeps its default, but a field of the wrong type or range discards the whole
// cursor, so half of a damaged one is not used. The sync then starts from the beginning.
HiNotesCursor read_hinotes_cursor(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return {};
  HiNotesCursor c;
  if (const Json* w = json_member(*parsed, "whispers")) {
    if (!w->is_boolean()) return {};
    c.whispers = w->get<bool>();
  }
  if (const Json* p = json_member(*parsed, "page")) {
    auto n = signed_integer(*p);
    // The page is held in 32 bits: 4294967295 is accepted, while 4294967296 would be cut to 0 and
    // is turned away here.
    if (!n || *n < 0 || *n > std::numeric_limits<uint32_t>::max()) return {};
    c.page = static_cast<uint32_t>(*n);
  }
  return c;
}

std::string write_hinotes_cursor(const HiNotesCursor& cursor) {
  Json o = Json::object();
  o["whispers"] = cursor.whispers;
  o["page"] = cursor.page;
  return json_text(o);
}

// The two lists spell their sort field differently, create_time for whispers and createtime for
// recordings, so the names cannot be merged. The rest is constants and numbers, which need no
// encoding.
std::string hinotes_list_url(std::string_view base, const HiNotesCursor& at) {
  return fmt::format("{}{}?pageIndex={}&pageSize={}&sortField={}&sortType=desc", base,
                     at.whispers ? "/v1/note/whisper/list" : "/v1/note/recording/list", at.page,
                     kHiNotesPageSize, at.whispers ? "create_time" : "createtime");
}

Result<Json> hinotes_request(const net::HttpClient& client, std::string_view url, std::string_view token) {
  net::Request req = net::Request::get(std::string(url));
  req.add_header("Accept", "application/json");
  req.add_header("accesstoken", token, /*secret=*/true);
  auto reply = client.fetch_capped(req, kHiNotesAnswerLimit, 64u << 10);
  if (!reply) {
    if (reply.error().is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
    return fail(msg("Could not reach HiNotes. Check your connection and try again."));
  }
  // The status is judged before size and body errors, so a refusal with a long or broken body is
  // still reported as a refusal.
  if (!is_2xx(reply->status())) return fail(status_error(reply->status()));
  // Such a body is not complete, so it must not go on to the JSON parser.
  if (reply->over_limit) return fail(msg("HiNotes returned an oversized response."));
  if (reply->body_error) {
    if (reply->body_error->is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
    return fail(AppError::io(fmt::format("reading the HiNotes answer: {}", reply->body_error->text())));
  }
  auto answer = parse_json_strict(reply->body);
  if (!answer) return fail(msg("HiNotes returned an unreadable response."));
  const Json* error = json_member(*answer, "error");
  // A successful HTTP status is not enough: the answer carries its own code, which must be a JSON
  // integer. A quoted "0" or 0.0 is rejected.
  if (!error || !error->is_number_integer()) return fail(msg("HiNotes returned an unexpected response format."));
  // The JSON library holds signed and unsigned integers apart, so each is read in its own type.
  // Only code 0 leads to the data, which is returned without a look at its shape.
  if (error->is_number_unsigned() ? error->get<uint64_t>() == 0 : error->get<int64_t>() == 0) {
    const Json* data = json_member(*answer, "data");
    if (!data) return fail(msg("HiNotes response is missing its data."));
    return *data;
  }
  // Negative codes stop at the first test and get the general message; only 10000 falls through to
  // the expired sign-in.
  if (!error->is_number_unsigned() || error->get<uint64_t>() != 10000)
    return fail(AppError::msg(fmt::format("HiNotes could not complete the request (code {}).", error->dump())));
  return fail(msg(kExpired));
}

Result<HiNotesPage> parse_hinotes_page(const Json& data, uint32_t page, bool whispers) {
  const Json* content = json_member(data, "content");
  if (!content || !content->is_array()) return fail(msg("HiNotes listing is missing its recordings."));
  const Json* last = json_member(data, "last");
  if (!last || !last->is_boolean()) return fail(msg("HiNotes listing is missing its pagination state."));
  const Json* number = json_member(data, "number");
  auto n = number ? signed_integer(*number) : std::nullopt;
  // The answer has to name the page that was asked for, or pages could be skipped or read twice.
  // The negative test precedes the cast, which would turn -1 into a huge number.
  if (!n || *n < 0 || static_cast<uint64_t>(*n) != page)
    return fail(msg("HiNotes returned a different page than requested. Restart the sync."));
  const bool is_last = last->get<bool>();
  // Following such pages could go on without ever yielding a recording. An empty last page is fine
  // and simply ends its list.
  if (!is_last && content->empty()) return fail(msg("HiNotes returned an empty unfinished page."));

  HiNotesPage out;
  for (const Json& note : *content) {
    const Json* id = json_member(note, "id");
    // The id later becomes the noteId of the download, so an item without one could not be
    // fetched. One bad note fails the whole page.
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
      return fail(msg("A HiNotes recording is missing its stable identifier."));
    const Json* created = json_member(note, "createTime");
    auto at = created ? signed_integer(*created) : std::nullopt;
    if (!at) return fail(msg("A HiNotes recording is missing its capture date."));
    RemoteItem item;
    item.external_id = id->get<std::string>();
    item.captured_at = *at;
    // Stays in place when the title is missing, not a string or blank. A title with visible text
    // is kept as sent, including outer spaces.
    item.title = "Untitled recording";
    if (const Json* title = json_member(note, "title"); title && title->is_string())
      if (!store::trim_unicode_space(title->get_ref<const std::string&>()).empty()) item.title = title->get<std::string>();
    // Optional, unlike the id and date: a duration that is missing, negative or not an integer
    // stays unset and does not fail the page.
    if (const Json* d = json_member(note, "duration"))
      if (auto ms = signed_integer(*d); ms && *ms >= 0) item.duration_ms = ms;
    item.modality = store::Modality::Audio;
    out.items.push_back(std::move(item));
  }
  if (!is_last) {
    // Adding one to the highest page would wrap to 0 and start the list over.
    if (page == std::numeric_limits<uint32_t>::max()) return fail(msg("HiNotes page count overflowed."));
    out.next_cursor = write_hinotes_cursor({whispers, page + 1});
    out.more = true;
  } else if (!whispers) {
    // The last page of recordings leads on to page 0 of the whispers, even if it was empty itself.
    // After the last whisper page neither branch runs, so no cursor is set and the pass ends.
    out.next_cursor = write_hinotes_cursor({true, 0});
    out.more = true;
  }
  return out;
}

net::ClientOptions HiNotesAdapter::hinotes_client_options() {
  net::ClientOptions o = source_client_options(SourceClient::A);
  o.connect_timeout = std::chrono::seconds(15);
  return o;
}

HiNotesAdapter::HiNotesAdapter(std::shared_ptr<store::SecretStore> secrets, HiNotesAddresses addresses,
                               net::ClientOptions client, uint64_t max_audio_bytes)
    : secrets_(std::move(secrets)),
      addresses_(std::move(addresses)),
      options_(std::move(client)),
      max_audio_bytes_(max_audio_bytes) {}

Result<net::HttpClient> HiNotesAdapter::client(const CancelFlagPtr& cancel) const {
  // Works on a copy, so the cancel hook belongs to this one operation and the adapter's options
  // stay as they are. The hook keeps its own copy of the flag's pointer.
  net::ClientOptions o = options_;
  if (cancel) o.cancelled = [cancel] { return cancel->load(); };
  return net::HttpClient::create(std::move(o));
}

Status HiNotesAdapter::check(const store::Source& source) const {
  BM_TRY(auto permit, permit_source_sync(source.enabled, store::SourceKind::HiDock, "metadata"));
  (void)permit;
  if (!addresses_.configured()) return fail(AppError::msg(kHiNotesNotConfigured));
  if (!secrets_) return fail(AppError::no_credential("HiNotes"));
  // Asks only whether a token is stored. Whether HiNotes still accepts it shows at the first
  // request.
  BM_TRY(bool signed_in, store::secret_present(*secrets_, store::Vendor::Hidock));
  if (!signed_in) return fail(AppError::no_credential("HiNotes"));
  return {};
}

Result<SyncBatch> HiNotesAdapter::sync(const SyncContext& ctx, const std::optional<std::string>& cursor_text) const {
  BM_TRY_STATUS(ctx.check_cancel());
  BM_TRY(auto permit, permit_source_sync(ctx.source.enabled, store::SourceKind::HiDock, "metadata"));
  (void)permit;
  if (!addresses_.configured()) return fail(AppError::msg(kHiNotesNotConfigured));
  const HiNotesCursor cursor = read_hinotes_cursor(cursor_text);
  return run_guarded("HiNotes sync stopped unexpectedly.", [&]() -> Result<SyncBatch> {
    BM_TRY_STATUS(ctx.check_cancel());
    if (!secrets_) return fail(AppError::no_credential("HiNotes"));
    // Read anew for each batch, so a new sign-in takes effect without rebuilding the adapter.
    BM_TRY(std::string token, store::read_secret(*secrets_, store::Vendor::Hidock));
    BM_TRY(net::HttpClient http, client(ctx.cancel));
    BM_TRY(Json data, hinotes_request(http, hinotes_list_url(addresses_.base, cursor), token));
    BM_TRY_STATUS(ctx.check_cancel());
    // Gets the same page and list as the request, since it checks the answer against the page and
    // builds the next cursor from both.
    BM_TRY(HiNotesPage page, parse_hinotes_page(data, cursor.page, cursor.whispers));
    SyncBatch batch;
    batch.items = std::move(page.items);
    batch.next_cursor = std::move(page.next_cursor);
    batch.more = page.more;
    return batch;
  });
}

Result<FetchedMedia> HiNotesAdapter::fetch(const SyncContext& ctx, const FetchRequest& request) const {
  BM_TRY_STATUS(ctx.check_cancel());
  // Asks for "audio", where sync asks for "metadata". The permit is kept, as the finished media
  // records it.
  BM_TRY(auto permit, permit_source_sync(ctx.source.enabled, store::SourceKind::HiDock, "audio"));
  if (!addresses_.configured()) return fail(AppError::msg(kHiNotesNotConfigured));
  return run_guarded("HiNotes download stopped unexpectedly.", [&]() -> Result<FetchedMedia> {
    if (!secrets_) return fail(AppError::no_credential("HiNotes"));
    BM_TRY(std::string token, store::read_secret(*secrets_, store::Vendor::Hidock));
    auto address = note_address(addresses_.base, "/v2/note/audio/download", request.external_id);
    if (!address) return fail(msg("HiNotes download address is invalid."));
    BM_TRY(net::HttpClient http, client(ctx.cancel));
    // Shared by both download attempts and local to the guarded work, so each return from it
    // removes the temporary file.
    AudioFile file(ctx.media_folder);
    BM_TRY(Streamed got, stream_audio(http, *address, token,
                                      "Could not download the HiNotes recording. Try syncing again.", file,
                                      max_audio_bytes_, ctx));
    if (got.written == 0) {
      // No audio of its own: the note's sound lives in its whisper stream.
      BM_TRY_STATUS(ctx.check_cancel());
      auto whisper = note_address(addresses_.base, "/v1/audio/whisper/stream", request.external_id);
      if (!whisper) return fail(msg("HiNotes whisper address is invalid."));
      // Reached only when nothing was written, so the whisper starts a new file and has the full
      // size limit. Its count and length replace those of the first attempt.
      BM_TRY(got, stream_audio(http, *whisper, token, "Could not download the HiNotes whisper. Try syncing again.",
                               file, max_audio_bytes_, ctx));
    }
    // Catches a body that ended without an error but too early, such as 900 bytes of a stated
    // 1000. Refusing zero bytes also guarantees that the descriptor used below is open.
    if (got.written == 0 || (got.length && *got.length != got.written)) return fail(msg(kIncomplete));

    UniqueFd& fd = file.fd();
    std::array<uint8_t, 16> head{};
    // This is for the store, which takes the descriptor at its current offset; the pread below
    // neither needs nor moves it.
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fail(AppError::io_errno(errno, "rewinding the HiNotes recording"));
    ssize_t n = 0;
    do n = ::pread(fd.get(), head.data(), head.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(AppError::io_errno(errno, "reading the HiNotes recording"));
    // The negative case has returned already, so the cast is sound. A recording shorter than 16
    // bytes is judged by the bytes it has.
    BM_TRY(std::string ext, hidock_audio_extension(std::span<const uint8_t>(head.data(), static_cast<size_t>(n))));
    BM_TRY_STATUS(ctx.check_cancel());
    BM_TRY(store::StoredMedia stored, store::store_media_stream(ctx.media_folder, std::move(fd), ext));
    FetchedMedia media = fetched_media_from(stored);
    // Added once the audio is stored, so a failed download leaves no record of processing.
    media.processed_by.push_back(jobs::new_processed_by(permit, std::nullopt, unix_millis_now(), std::nullopt));
    return media;
  });
}

}  // namespace bm::ingest
