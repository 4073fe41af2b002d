// The reMarkable cloud client: addresses, transport, session and blobs.
#include "sources/remarkable/remarkable_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ingest/http_fetcher.h"
#include "net/jwt.h"
#include "store/text_trim.h"
#include "store/url_parse.h"

#ifndef BM_REMARKABLE_AUTH_BASE
// The guards keep a value given by the build; the fallback only ensures that
// default_remarkable_addresses has a string for each of its four macros.
#define BM_REMARKABLE_AUTH_BASE ""
#endif
#ifndef BM_REMARKABLE_SYNC_BASE
#define BM_REMARKABLE_SYNC_BASE ""
#endif
#ifndef BM_REMARKABLE_UPLOAD_BASE
#define BM_REMARKABLE_UPLOAD_BASE ""
#endif
#ifndef BM_REMARKABLE_CONNECT_HOST
#define BM_REMARKABLE_CONNECT_HOST ""
#endif

namespace bm::ingest {

namespace {

// Trimming keeps a line end around a stored or received token out of the header value. An empty
// token gives the scheme alone, with no space after it.
std::string bearer(std::string_view token) {
  auto t = trim_ascii_space(token);
  return t.empty() ? std::string("Bearer") : fmt::format("Bearer {}", t);
}

}  // namespace

RemarkableAddresses default_remarkable_addresses() {
  // The values are matched to the fields of RemarkableAddresses by position, so reordering that
  // struct would silently swap service addresses.
  return {BM_REMARKABLE_AUTH_BASE, BM_REMARKABLE_SYNC_BASE, BM_REMARKABLE_UPLOAD_BASE,
          BM_REMARKABLE_CONNECT_HOST, std::nullopt};
}

AppError remarkable_not_configured() {
  return AppError::msg("reMarkable cloud is not configured in this build. See the README.");
}

AppError remarkable_too_large(uint64_t limit_bytes, std::string_view what) {
  return AppError::msg(fmt::format("reMarkable sent more than {} MB for {}, so Brindlemoor stopped reading it.",
                                   megabytes_text(limit_bytes), what));
}

// Anything after the authority is dropped, and so is a trailing slash: host "h" with port 8443 and
// a path of "/x/" yields scheme, host and ":8443" only. Callers append paths that begin with a
// slash, so the result must not end in one.
std::optional<std::string> source_config_url(const Json& config, std::string_view key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(std::string(key));
  if (it == config.end() || !it->is_string()) return std::nullopt;
  // The view points into the string held by `config`, so no copy is made and `config` must outlive
  // it, which it does within this call.
  std::string_view text = store::trim_unicode_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  auto url = store::parse_url(text);
  // The device token and the user token are sent to these bases as bearer headers, so an override
  // without TLS is ignored and treated like a missing one.
  if (!url || url->scheme != "https") return std::nullopt;
  if (url->host.kind == store::UrlHost::Kind::None || url->host.kind == store::UrlHost::Kind::Empty)
    return std::nullopt;
  std::string authority;
  // User info is carried over as part of the authority. User "u" without a password gives "u@",
  // and with password "p" it gives "u:p@".
  if (!url->username.empty() || !url->password.empty()) {
    authority += url->username;
    if (!url->password.empty()) authority += ":" + url->password;
    authority += "@";
  }
  authority += url->host.serialize();
  if (url->port) authority += fmt::format(":{}", *url->port);
  return "https://" + authority;
}

// --- transport ---

RemarkableHttp::RemarkableHttp(std::optional<std::filesystem::path> ca_file, uint64_t body_cap,
                               std::function<bool()> cancelled)
    : options_(source_client_options(SourceClient::B)), body_cap_(body_cap) {
  // The options are completed here and only read or copied afterwards; each request builds its own
  // client from them, which lets the request methods be const.
  options_.ca_file = std::move(ca_file);
  options_.cancelled = std::move(cancelled);
}

Result<HttpAnswer> RemarkableHttp::post_json(const std::string& url, std::string_view token,
                                             const std::optional<Json>& body) const {
  BM_TRY(net::HttpClient client, net::HttpClient::create(options_));
  net::Request req;
  req.method = "POST";
  req.url = url;
  if (body) {
    req.body = json_text(*body);
    req.add_header("content-type", "application/json");
  } else {
    req.add_header("content-length", "0");
  }
  req.add_header("authorization", bearer(token), true);
  // Success and error bodies share one cap here, whereas `get` takes the success cap from its
  // limits.
  BM_TRY(net::CappedReply reply, client.fetch_capped(req, body_cap_, body_cap_));
  // Only a cancellation turns a broken body into a failure. Any other break keeps the status and
  // answers an empty body, which renew_remarkable_session then reports as an empty session if the
  // status was 2xx.
  if (reply.body_error && reply.body_error->is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
  // An oversized error body is let through because the status alone decides what the user is told.
  if (reply.over_limit && reply.status() >= 200 && reply.status() <= 299)
    return fail(remarkable_too_large(body_cap_, "a session"));
  return HttpAnswer{static_cast<uint16_t>(reply.status()), reply.body_error ? std::string() : std::move(reply.body)};
}

std::expected<HttpAnswer, UploadFailure> RemarkableHttp::post_bytes(
    const std::string& url, std::string_view token, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body) const {
  // Wraps a transport error in a readable message while passing on whether the bytes may have
  // arrived, which a caller needs to know before sending the same upload again.
  auto failed = [](AppError e, bool may) {
    return std::unexpected(UploadFailure{
        AppError::msg(fmt::format("the connection to reMarkable failed: {}", e.message())), may});
  };
  auto client = net::HttpClient::create(options_);
  // Without a client nothing was sent, so the failure can state firmly that the upload did not
  // arrive.
  if (!client) return failed(client.error(), false);
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::string(body);
  req.add_header("authorization", bearer(token), true);
  for (const auto& [name, value] : headers) req.add_header(name, value);
  net::SendReport report;
  auto reply = client->fetch_capped(req, body_cap_, body_cap_, &report);
  // Cancellation bypasses `failed`, which would wrap it in a plain message and hide from callers
  // that the user stopped the upload.
  if (!reply && reply.error().is(ErrorKind::Cancelled))
    return std::unexpected(UploadFailure{AppError::cancelled(), report.request_may_have_left});
  if (!reply) return failed(reply.error(), report.request_may_have_left);
  // An answer that broke off after its head still carries the status.
  return HttpAnswer{static_cast<uint16_t>(reply->status()), reply->body_error ? std::string() : std::move(reply->body)};
}

Result<net::HttpClient> RemarkableHttp::get_client(const GetLimits& limits) const {
  net::ClientOptions o = options_;
  // A caller's limit can only shorten the configured timeout: with 120 s configured, a limit of 90
  // s gives 90 s, while one of 200 s still gives 120 s.
  if (limits.time_limit) o.timeout = std::min(o.timeout, *limits.time_limit);
  // The flag pointer and the transport's own callback are both captured by value, so the new
  // callback does not depend on `limits` staying alive. Either of them ends the request; without a
  // flag the copied options keep the transport's callback alone.
  if (limits.cancel)
    o.cancelled = [cancel = limits.cancel, outer = options_.cancelled] {
      return cancel->load() || (outer && outer());
    };
  return net::HttpClient::create(std::move(o));
}

Result<RemarkableHttp::MediaAnswer> RemarkableHttp::get_to_media(
    const std::string& url, std::string_view token, const std::vector<std::pair<std::string, std::string>>& headers,
    const GetLimits& limits, const std::filesystem::path& media_folder, std::string_view ext,
    bool* timed_out) const {
  BM_TRY(net::HttpClient client, get_client(limits));
  net::Request req = net::Request::get(url);
  req.add_header("authorization", bearer(token), true);
  for (const auto& [name, value] : headers) req.add_header(name, value);
  // Being engaged doubles as the record that a 2xx head arrived, and the code after `send` relies
  // on that.
  std::optional<MediaBodyWriter> writer;
  uint64_t received = 0;
  bool over_limit = false;
  bool writer_stopped = false;
  net::SinkForHead choose = [&](const net::ReplyHead& head) -> net::BodySink {
    bool success = head.status >= 200 && head.status <= 299;
    // The writer is made only once the head shows success, so the body of a refusal, such as a 401
    // before a retry, is never stored as media.
    if (success) writer.emplace(media_folder, std::string(ext));
    uint64_t cap = success ? limits.cap : body_cap_;
    // `success` and `cap` are copied because they are locals of `choose`, which has returned by
    // the time pieces arrive. The other captures live in the enclosing function until `send` is
    // done.
    return [&, success, cap](std::string_view piece) -> Status {
      // Counting comes before writing, so the piece that crosses the cap is not stored. With a cap
      // of 100 and 90 received, a piece of 10 passes and a piece of 11 stops the body.
      received += piece.size();
      if (received > cap) {
        // The error returned to the client is just a signal to stop; this flag lets the code after
        // `send` report the real reason.
        over_limit = true;
        return fail(AppError::msg("past the cap"));
      }
      if (success && !writer->push(piece)) {
        writer_stopped = true;
        return fail(AppError::msg("the media writer stopped"));
      }
      return {};
    };
  };
  net::SendReport report;
  auto ex = client.send(req, choose, &report);
  // Set before the first return that follows the request, so a caller can tell a timeout from
  // other failures.
  if (timed_out) *timed_out = report.timed_out;
  if (!ex) return fail(std::move(ex).error());
  auto status = static_cast<uint16_t>(ex->head.status);
  if (!writer) return MediaAnswer{status, std::nullopt};  // not a success: its body is not wanted
  if (ex->body_error) {
    // The writer's own failure (a full disk) is the reason; otherwise the
    // body broke off and the partial file goes.
    auto ended = writer->finish(ex->body_error->text());
    // The order matters: a stop made by the sink also shows up as a body error, so the two flags
    // are consulted before the error itself. Otherwise the user would read the sink's internal
    // text instead of the disk failure or the size message.
    if (writer_stopped && !ended) return fail(std::move(ended).error());
    if (over_limit) return fail(remarkable_too_large(limits.cap, limits.what));
    if (ex->body_error->is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
    if (report.timed_out) return fail(AppError::http("timed out"));
    return fail(std::move(*ex->body_error));
  }
  BM_TRY(std::optional<store::StoredMedia> stored, writer->finish());
  // An empty body stores an empty file, as the bytes path does.
  if (!stored) {
    // Storing an empty file keeps the promise that a 2xx answer has media, which
    // fetch_blob_to_media depends on when it dereferences it.
    BM_TRY(store::StoredMedia empty, store::store_media_bytes(media_folder, std::string_view(), ext));
    stored = std::move(empty);
  }
  return MediaAnswer{status, std::move(stored)};
}

Result<HttpAnswer> RemarkableHttp::get(const std::string& url, std::string_view token,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       const GetLimits& limits, bool* timed_out) const {
  BM_TRY(net::HttpClient client, get_client(limits));
  net::Request req = net::Request::get(url);
  req.add_header("authorization", bearer(token), true);
  for (const auto& [name, value] : headers) req.add_header(name, value);
  net::SendReport report;
  auto reply = client.fetch_capped(req, limits.cap, body_cap_, &report);
  if (timed_out) *timed_out = report.timed_out;
  // Failures before a usable answer leave here; those that struck during the body are sorted out
  // below.
  if (!reply) return fail(std::move(reply).error());
  if (reply->body_error) {
    // Cancellation and timeout count whatever the status, so they come first. For other breaks the
    // status decides: a 2xx fails because its content is incomplete, while an error status
    // survives with its partial body cleared.
    if (reply->body_error->is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
    if (report.timed_out) return fail(AppError::http("timed out"));
    // A success whose body broke off is no success.
    if (reply->status() >= 200 && reply->status() <= 299) return fail(std::move(*reply->body_error));
    reply->body.clear();
  }
  if (reply->over_limit && reply->status() >= 200 && reply->status() <= 299)
    return fail(remarkable_too_large(limits.cap, limits.what));
  return HttpAnswer{static_cast<uint16_t>(reply->status()), std::move(reply->body)};
}

// --- device token ---

Result<std::string> DeviceTokenSource::device_token() const {
  // No copy of the token is held in this class, so each renewal asks the secret store again.
  return store::read_secret(*secrets_, store::Vendor::Remarkable);
}

Result<bool> DeviceTokenSource::has_device_token() const {
  return store::secret_present(*secrets_, store::Vendor::Remarkable);
}

// --- client ---

RemarkableCloudClient::RemarkableCloudClient(std::string auth_base, std::string sync_base,
                                             std::shared_ptr<const RemarkableHttp> transport,
                                             std::shared_ptr<const DeviceTokenSource> tokens, MillisClock clock)
    : auth_base_(std::move(auth_base)),
      sync_base_(std::move(sync_base)),
      transport_(std::move(transport)),
      tokens_(std::move(tokens)),
      clock_(clock ? std::move(clock) : MillisClock(unix_millis_now)) {}

std::optional<RemarkableCloudClient::Session> RemarkableCloudClient::session() const {
  // The caller gets a copy taken under the lock and can use it while another thread replaces the
  // session.
  std::lock_guard lock(session_mu_);
  return session_;
}

void RemarkableCloudClient::set_session(Session s) {
  std::lock_guard lock(session_mu_);
  session_ = std::move(s);
}

std::optional<std::string> RemarkableCloudClient::cached_blob(const std::string& hash) const {
  std::lock_guard lock(cache_mu_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end()) return std::nullopt;
  // This has to be a copy, since cache_blob may clear the whole map as soon as the lock is
  // released.
  return it->second;
}

void RemarkableCloudClient::cache_blob(const std::string& hash, const std::string& bytes) {
  if (bytes.size() > kBlobCacheEntryMax) return;
  std::lock_guard lock(cache_mu_);
  // A second fetch of the same hash may finish after the first was cached. Without this check
  // `emplace` would insert nothing, yet the total would still grow by the blob's size.
  if (blobs_.contains(hash)) return;
  // With 8,380,000 bytes held, a blob of 10,000 would make 8,390,000, over the limit of 8,388,608,
  // so the map is emptied and the total restarts at 10,000. One entry always fits afterwards
  // because the entry limit is far below the total.
  if (cached_total_ + bytes.size() > kBlobCacheTotalMax) {
    blobs_.clear();
    cached_total_ = 0;
  }
  blobs_.emplace(hash, bytes);
  cached_total_ += bytes.size();
}

uint64_t RemarkableCloudClient::cached_bytes() const {
  std::lock_guard lock(cache_mu_);
  return cached_total_;
}

// Every way of failing to read an expiry gives none, which is not an error: the session is still
// stored, but remarkable_session_token will renew it instead of reusing it.
std::optional<int64_t> session_expiry_ms(std::string_view token) {
  auto decoded = net::jwt_payload(token);
  if (!decoded) return std::nullopt;
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  auto json = parse_json_strict(*decoded, options);
  if (!json || !json->is_object()) return std::nullopt;
  auto exp = json->find("exp");
  if (exp == json->end()) return std::nullopt;
  auto seconds = json_to_i64(*exp);
  if (!seconds) return std::nullopt;
  int64_t ms = 0;
  // A plain product could overflow a signed integer, which is undefined behaviour. An `exp` of
  // 1,700,000,000 becomes 1,700,000,000,000 ms, and a value too large for that counts as no
  // expiry.
  if (__builtin_mul_overflow(*seconds, int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

Result<std::string> remarkable_session_token(RemarkableCloudClient& client) {
  int64_t now = client.now_ms();
  // The minute's margin keeps a token from running out while a request is under way. For an expiry
  // at 1,000,000 ms, 939,999 still reuses the token and 940,000 renews it.
  if (auto s = client.session(); s && s->expires_ms && now < *s->expires_ms - 60'000) return s->token;
  return renew_remarkable_session(client);
}

Result<std::string> renew_remarkable_session(RemarkableCloudClient& client) {
  // Here the long-lived device token is the bearer, unlike the blob requests, which carry the user
  // token obtained from it.
  BM_TRY(std::string device, client.tokens().device_token());
  BM_TRY(HttpAnswer answer,
         client.transport().post_json(client.auth_base() + "/token/json/2/user/new", device, std::nullopt));
  if (answer.status < 200 || answer.status > 299) return fail(refusal_error("a session for your reMarkable", answer.status));
  // The answer body is the token itself as bare text, not JSON, so surrounding white space is
  // removed before it is stored or its expiry is read.
  std::string token(trim_ascii_space(answer.body));
  if (token.empty())
    return fail(AppError::msg("reMarkable returned an empty session for this computer. Pair it again in Settings → Sources."));
  // Storing comes last, after the status and emptiness checks, so only a usable token replaces the
  // session.
  client.set_session({token, session_expiry_ms(token)});
  return token;
}

namespace {

// One GET with the user token, renewed and sent once more after a 401; a
// final status outside 2xx is refusal_error(what, status).
template <typename Answer, typename Get>
Result<Answer> with_user_token(RemarkableCloudClient& client, std::string_view what, const Get& get) {
  BM_TRY(std::string token, remarkable_session_token(client));
  BM_TRY(Answer answer, get(token));
  // The service can reject a token that still looks valid by the local clock, so the renewal goes
  // straight to the service without consulting the cached expiry. There is one retry: a second 401
  // falls through to the refusal, whose text asks the user to pair again.
  if (answer.status == 401) {
    BM_TRY(token, renew_remarkable_session(client));
    BM_TRY(answer, get(token));
  }
  if (answer.status < 200 || answer.status > 299) return fail(refusal_error(what, answer.status));
  return answer;
}

}  // namespace

Result<std::string> authorized_get(RemarkableCloudClient& client, const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const GetLimits& limits, bool* timed_out) {
  // The request is a callback taking the token so that the retry goes out with the renewed one.
  // `timed_out` then describes the last attempt that got as far as sending.
  BM_TRY(HttpAnswer answer, with_user_token<HttpAnswer>(client, limits.what, [&](const std::string& token) {
           return client.transport().get(url, token, headers, limits, timed_out);
         }));
  return std::move(answer.body);
}

AppError refusal_error(std::string_view what, int status) {
  // Each suffix starts with its own space because the format joins it directly to the full stop. A
  // status without a suffix, such as 418, ends the message at "(HTTP 418).".
  std::string_view suffix;
  if (status == 401 || status == 403)
    suffix = " This computer's pairing with your reMarkable may have been removed; pair it again in Settings → Sources.";
  else if (status == 404)
    suffix = " It is no longer on the reMarkable.";
  else if (status == 429)
    suffix = " reMarkable asked us to slow down; try again shortly.";
  else if (status >= 500 && status <= 599)
    suffix = " reMarkable's service is having trouble; try again shortly.";
  return AppError::msg(fmt::format("reMarkable refused to hand over {} (HTTP {}).{}", what, status, suffix));
}

// The hash becomes a path segment in blob_url, and this alphabet leaves no room for slashes, dots
// or escapes. Upper-case hex is refused too.
bool is_content_hash(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The address of a blob, after the checks on what the cloud named.
Result<std::string> blob_url(RemarkableCloudClient& client, const std::string& hash, std::string_view file_name,
                             std::string_view what) {
  // Both checks run before a token is obtained, so a bad listing costs no request.
  if (!is_content_hash(hash))
    return fail(AppError::msg(fmt::format(
        "reMarkable named {} with something that is not a content hash; refusing to request it.", what)));
  // The name travels in a header; a line break there could add headers of
  // the cloud's choosing to our request.
  if (has_control_char(file_name))
    return fail(AppError::msg("reMarkable listed a file name with control characters; that note was skipped."));
  return client.sync_base() + "/sync/v3/files/" + hash;
}

Result<std::string> get_blob(RemarkableCloudClient& client, const std::string& hash, std::string_view file_name,
                             const GetLimits& limits, bool* timed_out) {
  BM_TRY(std::string url, blob_url(client, hash, file_name, limits.what));
  return authorized_get(client, url, {{"rm-filename", std::string(file_name)}}, limits, timed_out);
}

}  // namespace

Result<std::string> fetch_blob_cached(RemarkableCloudClient& client, const std::string& hash,
                                      std::string_view file_name, std::string_view what, const CancelFlagPtr& cancel) {
  GetLimits limits{client.transport().body_cap(), std::string(what), std::nullopt, cancel};
  // A malformed hash skips the cache and goes to get_blob, so the refusal is worded in one place.
  if (!is_content_hash(hash)) return get_blob(client, hash, file_name, limits, nullptr);
  if (auto hit = client.cached_blob(hash)) return std::move(*hit);
  BM_TRY(std::string bytes, get_blob(client, hash, file_name, limits, nullptr));
  // Only a complete 2xx body gets this far. Entries need no expiry because the hash names the
  // content, so changed content comes under another hash. cache_blob ignores blobs over its entry
  // limit, and those are requested again each time.
  client.cache_blob(hash, bytes);
  return bytes;
}

Result<std::string> fetch_blob(RemarkableCloudClient& client, const std::string& hash, std::string_view file_name,
                               const GetLimits& limits, bool* timed_out) {
  // This form neither reads nor fills the cache, and the caller sets the cap and time limit.
  return get_blob(client, hash, file_name, limits, timed_out);
}

Result<store::StoredMedia> fetch_blob_to_media(RemarkableCloudClient& client, const std::string& hash,
                                               std::string_view file_name, const GetLimits& limits,
                                               const std::filesystem::path& media_folder, std::string_view ext,
                                               bool* timed_out) {
  BM_TRY(std::string url, blob_url(client, hash, file_name, limits.what));
  const std::vector<std::pair<std::string, std::string>> headers{{"rm-filename", std::string(file_name)}};
  using MediaAnswer = RemarkableHttp::MediaAnswer;
  // Each attempt creates its own writer inside get_to_media, so a retry after a 401 starts a fresh
  // file.
  BM_TRY(MediaAnswer answer, with_user_token<MediaAnswer>(client, limits.what, [&](const std::string& token) {
           return client.transport().get_to_media(url, token, headers, limits, media_folder, ext, timed_out);
         }));
  // with_user_token lets only 2xx answers through, and get_to_media gives each of those its media,
  // so the optional is engaged here. Changing either rule would require a check before this
  // dereference.
  return std::move(*answer.media);
}

}  // namespace bm::ingest
