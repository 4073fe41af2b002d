// The HTTP client every cloud and model-server call goes through, on libcurl:
// one request at a time on a fresh handle, reply bodies streamed to a sink
// that may refuse them (size limits), a named redirect policy, time limits,
// cancellation, and multipart forms whose file parts are read as they are sent.
//
// Usage:
//   BM_TRY(auto client, net::HttpClient::create({.redirects = net::RedirectPolicy::None}));
//   net::Request req = net::Request::post_json(url, body);
//   req.add_header("authorization", "Bearer " + key, /*secret=*/true);
//   BM_TRY(net::Reply reply, client.fetch(req, 8 << 20));
//
// Failure behaviour: nothing reached the caller (bad request, connection,
// TLS, time limit before the reply's head, a redirect the policy refuses) is
// an Http error from send/fetch; a break after the head arrived is the
// Exchange's body_error, which holds the sink's own error unchanged when the
// sink refused a piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::net {

// libcurl follows nothing by itself; every client names what it does with 3xx.
enum class RedirectPolicy {
  None,    // the 3xx reply reaches the caller as it is
  Follow,  // up to 10 hops, http and https only; secrets stay with their origin
};

struct Header {
  std::string name;
  std::string value;
  // Dropped when a redirect leaves the origin (scheme, host, port); never logged.
  bool secret = false;
};

// One part of a multipart/form-data body: text data, or a file read while sending.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::filesystem::path> file;
  std::string filename;      // empty: none sent (a file part sends its own name)
  std::string content_type;  // empty: libcurl's default for the part
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;            // sent as it is when form is empty
  std::vector<FormPart> form;  // non-empty: the body is multipart/form-data
  // Polled like ClientOptions::cancelled, for this request alone: callers of
  // a shared client end their own transfer without ending anyone else's.
  std::function<bool()> cancelled;

  static Request get(std::string url);
  static Request post_json(std::string url, std::string body);

  // Adds a header. A name that is not a token, or a value holding a control
  // character other than tab, makes the request a failing one: send reports
  // it and nothing goes out (so a stray line feed can never add a header).
  Request& add_header(std::string_view name, std::string_view value, bool secret = false);
  // Appends "name=value" to the address's query, both percent-encoded.
  Request& add_query(std::string_view name, std::string_view value);
  // Why this request cannot be sent, when add_header refused something.
  const std::optional<std::string>& invalid() const { return invalid_; }

 private:
  std::optional<std::string> invalid_;
};

struct ClientOptions {
  RedirectPolicy redirects = RedirectPolicy::None;
  // For the whole exchange, redirects included.
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds connect_timeout{15'000};
  // With a positive value, a transfer slower than 1 byte/s for this long is
  // ended (long downloads whose total time cannot be bounded).
  std::chrono::milliseconds stall_timeout{0};
  std::string user_agent = "Brindlemoor/0.1";
  // Certificates to trust in place of the system's store (a service whose
  // address a test replaces with a loopback server under its own CA).
  std::optional<std::filesystem::path> ca_file;
  // Polled while the transfer runs (at least every 25 ms, even while the peer
  // is silent); true ends it with Cancelled.
  std::function<bool()> cancelled;
  // "host:port:address" entries resolved without DNS, so a loopback stand-in
  // can answer for a service's host names. The program leaves it empty.
  std::vector<std::string> resolve;
};

inline constexpr int kMaxRedirects = 10;

// The status line and headers of the reply that ended the exchange.
struct ReplyHead {
  int status = 0;
  std::vector<Header> headers;  // names in lower case, in arrival order
  std::string url;              // where the reply came from (after redirects)
  // The proxy a plain http request went to ("127.0.0.1:3128") and the
  // variable that named it, so a status that may be the proxy's own can say
  // so; empty when the reply came directly or through an https tunnel.
  std::string proxy;
  std::string proxy_variable;
  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the body in pieces of at most 16 KiB as they arrive; an error
// ends the transfer and is handed back unchanged as the body error.
using BodySink = std::function<Status(std::string_view piece)>;
// Picks the sink once the final reply's head is known (redirects behind it),
// so an error reply can be read to a smaller cap than a success.
using SinkForHead = std::function<BodySink(const ReplyHead& head)>;

// How far a failed exchange got: whether the request may have reached the
// peer (the connection, TLS included, was made before the failure) and
// whether the time limit ended it.
struct SendReport {
  bool request_may_have_left = false;
  bool timed_out = false;
};

struct Exchange {
  ReplyHead head;
  // The transfer broke off after the head: the sink's refusal, or the
  // transport's failure (reset, time limit, cancellation).
  std::optional<AppError> body_error;
};

struct Reply {
  ReplyHead head;
  std::string body;
  int status() const { return head.status; }
};

// A reply read to a cap that depends on its status.
struct CappedReply {
  ReplyHead head;
  std::string body;         // at most the cap of its status class
  bool over_limit = false;  // the body went on past its cap; reading stopped there
  // The transfer broke off for another reason after the head.
  std::optional<AppError> body_error;
  int status() const { return head.status; }
};

class HttpClient {
 public:
  // Fails (Http) only when libcurl cannot start.
  static Result<HttpClient> create(ClientOptions options = {});

  // Sends the request and streams the final reply's body to the sink.
  Result<Exchange> send(const Request& request, const BodySink& sink) const;
  // The same with the sink chosen by the final reply's head; `report`, when
  // given, says how far the last hop got.
  Result<Exchange> send(const Request& request, const SinkForHead& choose,
                        SendReport* report = nullptr) const;

  // Sends and collects the body; a body over `limit` bytes is an Http error
  // "the reply was larger than {limit} bytes", any break an Http error too.
  Result<Reply> fetch(const Request& request, uint64_t limit) const;

  // Sends and collects a 2xx body up to `success_limit` bytes and any other
  // up to `error_limit`; a body past its cap is cut there (over_limit) and
  // the rest is not read. Only a failure before the head is an error.
  Result<CappedReply> fetch_capped(const Request& request, uint64_t success_limit,
                                   uint64_t error_limit, SendReport* report = nullptr) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// "scheme://host:port" with the scheme's default port filled in, lower case;
// none for an address libcurl cannot read. Two addresses with the same origin
// may share secrets.
std::optional<std::string> url_origin(std::string_view url);

// `location` read against `base` (absolute or relative), or none.
std::optional<std::string> resolve_url(std::string_view base, std::string_view location);

}  // namespace bm::net
