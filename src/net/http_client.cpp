// HttpClient on libcurl's easy interface. Redirects are followed here, hop by
// hop, rather than by libcurl, so the policy decides which headers travel to a
// new origin (libcurl would carry every custom header but Authorization).
#include "net/http_client.h"
#include "net/loopback_name.h"
#include "net/percent_encode.h"
#include "net/proxy_env.h"
#include "net/transport_error.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

namespace bm::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kPieceBytes = 16 * 1024;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// libcurl's reading of an address; empty when it cannot read it.
UrlHandle parse_url(std::string_view url) {
  UrlHandle u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) u.reset();
  return u;
}

std::optional<std::string> url_scheme(std::string_view url) {
  UrlHandle u = parse_url(url);
  if (!u) return std::nullopt;
  auto s = url_part(u.get(), CURLUPART_SCHEME, 0);
  if (!s) return std::nullopt;
  return lower(*s);
}

// How a hop reaches this machine when its address names it (none when it
// does not): never through a proxy, and with the host pinned where libcurl
// would otherwise ask the resolver. libcurl knows "localhost" itself, but
// would look up "localhost.", "a.localhost" or "127.0.0.2." as names, and a
// resolver that answered with another host would be sent what was meant to
// stay on this machine.
struct LoopbackRoute {
  std::optional<std::string> pin;  // a "host:port:address" entry for CURLOPT_RESOLVE
};

std::optional<LoopbackRoute> loopback_route(std::string_view url) {
  UrlHandle u = parse_url(url);
  if (!u) return std::nullopt;
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return std::nullopt;
  if (is_loopback_name(*host)) return LoopbackRoute{fmt::format("{}:{}:127.0.0.1,[::1]", *host, *port)};
  auto address = loopback_address(*host);
  if (!address) return std::nullopt;
  // An address libcurl reads as one is connected to as it is; one written
  // with trailing dots is a name to it.
  if (!host->ends_with('.')) return LoopbackRoute{};
  return LoopbackRoute{fmt::format("{}:{}:{}", *host, *port, *address)};
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What one hop's callbacks see and collect.
struct HopState {
  const ClientOptions* options = nullptr;
  const SinkForHead* choose = nullptr;
  BodySink sink;  // chosen when the final head is complete
  ReplyHead head;
  bool head_complete = false;  // a final (non-1xx) header block has ended
  bool discard_body = false;   // this reply is a hop that will be followed
  std::optional<AppError> sink_error;
  bool cancelled = false;
  const std::function<bool()>* request_cancelled = nullptr;  // the request's own hook, if any

  bool can_be_cancelled() const { return options->cancelled || (request_cancelled && *request_cancelled); }
  bool cancel_asked() const {
    return (options->cancelled && options->cancelled()) ||
           (request_cancelled && *request_cancelled && (*request_cancelled)());
  }
};

bool will_follow(const ClientOptions& o, const ReplyHead& head) {
  if (o.redirects != RedirectPolicy::Follow) return false;
  int s = head.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && head.header("location");
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new block: an interim 1xx reply, or the final one.
    st->head.headers.clear();
    st->head_complete = false;
    auto sp = line.find(' ');
    st->head.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (trim_ows(line).empty()) {
    if (st->head.status >= 200) {
      st->head_complete = true;
      st->discard_body = will_follow(*st->options, st->head);
      if (!st->discard_body) st->sink = (*st->choose)(st->head);
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    st->head.headers.push_back(
        {lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))), false});
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t bytes = size * n;
  if (st->discard_body) return bytes;
  if (!st->sink) st->sink = (*st->choose)(st->head);
  if (auto ok = st->sink(std::string_view(data, bytes)); !ok) {
    st->sink_error = std::move(ok).error();
    return bytes == 0 ? 1 : 0;  // any count other than `bytes` ends the transfer
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<HopState*>(user);
  if (st->cancel_asked()) {
    st->cancelled = true;
    return 1;
  }
  return 0;
}

long clamp_ms(std::chrono::milliseconds ms) { return static_cast<long>(std::max<int64_t>(1, ms.count())); }

// One hop as the request stands; the outcome's head says whether to go on.
struct HopResult {
  HopState state;
  CURLcode rc = CURLE_OK;
  std::string error_text;
  std::optional<std::string> redirect_url;
  bool connected = false;  // connection and TLS were up before the end
};

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl_easy_perform, except that a client that can be cancelled drives the
// transfer itself and looks at the cancel question every 25 ms: libcurl's
// progress callback slows to once a second while the peer is silent.
CURLcode perform(CURL* c, HopState& st) {
  if (!st.can_be_cancelled()) return curl_easy_perform(c);
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return curl_easy_perform(c);
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (st.cancel_asked()) {
      st.cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 25, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

Result<HopResult> run_hop(const Request& req, const ClientOptions& o, const SinkForHead& choose,
                          std::chrono::milliseconds remaining) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail(AppError::http("the HTTP client could not start"));
  CURL* c = curl.get();
  HopResult hop;
  hop.state.options = &o;
  hop.state.choose = &choose;
  hop.state.request_cancelled = &req.cancelled;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kPieceBytes);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, clamp_ms(remaining));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(std::min(o.connect_timeout, remaining)));
  if (o.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, o.stall_timeout.count() / 1000)));
  }
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());
  std::vector<std::string> resolve = o.resolve;
  // The proxy is chosen here, not by libcurl, so a failure can say it went
  // through one; libcurl is told the choice and exempts nothing itself (its
  // own list would replace the user's no_proxy).
  std::optional<ProxyInUse> proxy;
  if (auto route = loopback_route(req.url)) {
    if (route->pin) resolve.push_back(std::move(*route->pin));
    // No proxy stands between this machine and itself: a key sent to a
    // server here would otherwise travel, in plain http, to the proxy.
  } else {
    proxy = proxy_for(req.url);
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // The proxy's answer to a tunnel's CONNECT is not the server's reply head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  std::unique_ptr<curl_slist, SlistFree> pinned;
  for (const auto& entry : resolve) {
    curl_slist* next = curl_slist_append(pinned.get(), entry.c_str());
    if (!next) return fail(AppError::http("the HTTP client could not start"));
    (void)pinned.release();
    pinned.reset(next);
  }
  if (pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop.state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.state);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop.state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& h : req.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return fail(AppError::http("out of memory"));
  }
  // A large body goes at once, without waiting for "100 Continue".
  append("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeFree> mime;
  std::string method = req.method;
  if (!req.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& part : req.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK)
          return fail(AppError::http(fmt::format("could not read {}", part.file->string())));
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  hop.rc = perform(c, hop.state);
  // Everything before the transfer (name lookup, connect, TLS) was done.
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK)
    hop.connected = pretransfer > 0 || hop.state.head.status > 0;
  if (hop.rc != CURLE_OK) {
    TransferFailure failure;
    failure.code = hop.rc;
    long os_errno = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK) failure.os_errno = static_cast<int>(os_errno);
    failure.library_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(hop.rc));
    failure.connected = hop.connected;
    failure.got_head = hop.state.head_complete;
    failure.connect_limit = std::min(o.connect_timeout, remaining);
    failure.stall_limit = o.stall_timeout;
    failure.whole_limit = o.timeout;
    if (proxy) {
      failure.proxy = proxy->where;
      failure.proxy_variable = proxy->variable;
      long connect_status = 0;
      if (curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_status) == CURLE_OK)
        failure.proxy_connect_status = static_cast<int>(connect_status);
    }
    hop.error_text = transfer_failure_words(failure);
  }
  if (hop.rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    hop.state.head.status = static_cast<int>(status);
    // Through a tunnel the status is the server's own; a plain http request
    // is answered by the proxy, which may have made the status itself.
    if (proxy && url_scheme(req.url) == "http") {
      hop.state.head.proxy = proxy->where;
      hop.state.head.proxy_variable = proxy->variable;
    }
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      hop.state.head.url = effective;
    char* next = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
      hop.redirect_url = std::string(next);
  }
  return hop;
}

// The request of the next hop: 303 (and 301/302 after a POST, as browsers
// do) turn into a GET without a body; secrets stay behind on a new origin.
Request next_hop(const Request& req, int status, const std::string& url) {
  Request next = req;
  next.url = url;
  bool to_get = status == 303 ? req.method != "HEAD"
                              : (status == 301 || status == 302) && req.method == "POST";
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    next.form.clear();
    std::erase_if(next.headers, [](const Header& h) {
      auto n = lower(h.name);
      return n == "content-type" || n == "content-length";
    });
  }
  if (url_origin(req.url) != url_origin(url))
    std::erase_if(next.headers, [](const Header& h) { return h.secret || lower(h.name) == "authorization" || lower(h.name) == "cookie"; });
  return next;
}

}  // namespace

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post_json(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.add_header("content-type", "application/json");
  return r;
}

Request& Request::add_header(std::string_view name, std::string_view value, bool secret) {
  if (!valid_header_name(name)) {
    if (!invalid_) invalid_ = "a header name is not one HTTP allows";
  } else if (!valid_header_value(value)) {
    // The value is not echoed: it may be a key.
    if (!invalid_) invalid_ = fmt::format("the {} header holds a control character", lower(name));
  } else {
    headers.push_back({std::string(name), std::string(value), secret});
  }
  return *this;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // curl reads a length of 0 as "up to the NUL", which a view need not have.
  if (text.empty()) return out;
  // libcurl's escaping needs no handle; it leaves only unreserved characters as they are.
  if (char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))) {
    out = e;
    curl_free(e);
  }
  return out;
}

Request& Request::add_query(std::string_view name, std::string_view value) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += percent_encode(name);
  url += '=';
  url += percent_encode(value);
  return *this;
}

std::optional<std::string> ReplyHead::header(std::string_view name) const {
  auto want = lower(name);
  for (const auto& h : headers)
    if (h.name == want) return h.value;
  return std::nullopt;
}

Result<HttpClient> HttpClient::create(ClientOptions options) {
  if (!curl_ready()) return fail(AppError::http("the HTTP client could not start"));
  return HttpClient(std::move(options));
}

Result<Exchange> HttpClient::send(const Request& request, const BodySink& sink) const {
  return send(request, SinkForHead([&sink](const ReplyHead&) { return sink; }));
}

Result<Exchange> HttpClient::send(const Request& request, const SinkForHead& choose,
                                  SendReport* report) const {
  SendReport unused;
  if (!report) report = &unused;
  *report = SendReport{};
  if (request.invalid()) return fail(AppError::http(*request.invalid()));
  auto scheme = url_scheme(request.url);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return fail(AppError::http(fmt::format("not an http or https address: {}", request.url)));

  const auto deadline = Clock::now() + options_.timeout;
  // The caller's request is sent as it is; a copy is made only for a
  // redirect, so an upload body is not duplicated on the way out.
  std::optional<Request> redirected;
  for (int hops = 0;; ++hops) {
    const Request& current = redirected ? *redirected : request;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return fail(AppError::http("the server did not finish answering within " + duration_words(options_.timeout)));
    BM_TRY(HopResult hop, run_hop(current, options_, choose, remaining));
    HopState& st = hop.state;
    report->request_may_have_left = hop.connected;
    report->timed_out = hop.rc == CURLE_OPERATION_TIMEDOUT;
    if (hop.rc != CURLE_OK) {
      if (st.sink_error) return Exchange{std::move(st.head), std::move(st.sink_error)};
      AppError error = st.cancelled ? AppError::cancelled() : AppError::http(hop.error_text);
      if (st.head_complete && !st.discard_body) return Exchange{std::move(st.head), std::move(error)};
      return fail(std::move(error));
    }
    if (!st.discard_body) return Exchange{std::move(st.head), std::nullopt};
    // A redirect the policy follows.
    if (hops + 1 > kMaxRedirects)
      return fail(AppError::http(fmt::format("more than {} redirects", kMaxRedirects)));
    auto location = st.head.header("location");
    std::optional<std::string> target =
        hop.redirect_url ? hop.redirect_url : resolve_url(current.url, location.value_or(""));
    auto target_scheme = target ? url_scheme(*target) : std::nullopt;
    if (!target_scheme || (*target_scheme != "http" && *target_scheme != "https"))
      return fail(AppError::http("a redirect pointed to an address that is not http or https"));
    redirected = next_hop(current, st.head.status, *target);
  }
}

Result<Reply> HttpClient::fetch(const Request& request, uint64_t limit) const {
  Reply reply;
  auto sink = [&](std::string_view piece) -> Status {
    if (reply.body.size() + piece.size() > limit)
      return fail(AppError::http(fmt::format("the reply was larger than {} bytes", limit)));
    reply.body.append(piece);
    return {};
  };
  BM_TRY(Exchange ex, send(request, sink));
  if (ex.body_error) return fail(std::move(*ex.body_error));
  reply.head = std::move(ex.head);
  return reply;
}

Result<CappedReply> HttpClient::fetch_capped(const Request& request, uint64_t success_limit,
                                             uint64_t error_limit, SendReport* report) const {
  CappedReply reply;
  bool capped = false;
  SinkForHead choose = [&](const ReplyHead& head) -> BodySink {
    uint64_t limit = head.status >= 200 && head.status <= 299 ? success_limit : error_limit;
    return [&reply, &capped, limit](std::string_view piece) -> Status {
      uint64_t room = limit - std::min<uint64_t>(limit, reply.body.size());
      if (piece.size() <= room) {
        reply.body.append(piece);
        return {};
      }
      reply.body.append(piece.substr(0, static_cast<size_t>(room)));
      capped = true;
      return fail(AppError::http("the reply was larger than its limit"));
    };
  };
  BM_TRY(Exchange ex, send(request, choose, report));
  reply.head = std::move(ex.head);
  reply.over_limit = capped;
  if (!capped) reply.body_error = std::move(ex.body_error);
  return reply;
}

std::optional<std::string> url_origin(std::string_view url) {
  UrlHandle u = parse_url(url);
  if (!u) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return fmt::format("{}://{}:{}", lower(*scheme), lower(*host), *port);
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view location) {
  if (location.empty()) return std::nullopt;
  UrlHandle u = parse_url(base);
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return url_part(u.get(), CURLUPART_URL, 0);
}

}  // namespace bm::net
