// Transport failures worded for the user.
#include "net/transport_error.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.h"

namespace bm::net {

namespace {

// The host (without brackets) and port a request address names; the port
// is the scheme's default when the address has none, as the client uses it.
std::pair<std::string, std::string> host_and_port(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    if (authority.substr(close + 1).starts_with(':')) port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.empty()) port = ascii_lower(scheme) == "https" ? "443" : "80";
  return {std::string(host), std::string(port)};
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
}

// Replaces `token` wherever it stands as a whole name (not inside a longer
// word or address), so a one-letter host name leaves other words alone.
void replace_name(std::string& text, std::string_view token, std::string_view with) {
  if (token.empty()) return;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    size_t end = at + token.size();
    bool whole = (at == 0 || !name_char(text[at - 1])) && (end == text.size() || !name_char(text[end]) ||
                                                            (text[end] == ':' && (end + 1 == text.size() || text[end + 1] == ' ')));
    if (!whole) {
      ++at;
      continue;
    }
    text.replace(at, token.size(), with);
    at += with.size();
  }
}

}  // namespace

std::string without_address(std::string text, const std::string& url) {
  if (url.empty()) return text;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
  // The client's own words name the host and port too ("Failed to connect
  // to 127.0.0.1 port 9 ...", "Could not resolve host: api.openai.com").
  auto [host, port] = host_and_port(url);
  if (host.empty()) return text;
  const std::string bracketed = "[" + host + "]";
  for (const std::string& h : {bracketed, host}) {
    replace_name(text, h + ":" + port, "the server");
    replace_name(text, h + " port " + port, "the server");
  }
  replace_name(text, bracketed, "the server");
  replace_name(text, host, "the server");
  // "Could not resolve host: the server" says nothing the short form does not.
  for (size_t at = text.find("host: the server"); at != std::string::npos; at = text.find("host: the server", at))
    text.erase(at + 4, 12);
  return text;
}

std::string duration_words(std::chrono::milliseconds span) {
  auto plural = [](int64_t n, std::string_view unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); };
  const int64_t ms = std::max<int64_t>(0, span.count());
  if (ms >= 3'600'000 && ms % 3'600'000 == 0) return plural(ms / 3'600'000, "hour");
  if (ms >= 60'000 && ms % 60'000 == 0) return plural(ms / 60'000, "minute");
  return plural(std::max<int64_t>(1, (ms + 999) / 1000), "second");
}

namespace {

std::string direct_failure_words(const TransferFailure& f) {
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the server's name could not be found; check the address and the network connection";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's name could not be found; check the proxy settings";
    case CURLE_COULDNT_CONNECT:
      switch (f.os_errno) {
        case ECONNREFUSED:
          return "the connection was refused; is the server running, and on that port?";
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
          return "the server cannot be reached from this network";
        case ETIMEDOUT:
          return "the server did not accept the connection in time";
        default:
          return "no connection to the server could be made";
      }
    case CURLE_OPERATION_TIMEDOUT:
      if (!f.connected) return "the server did not accept the connection within " + duration_words(f.connect_limit);
      // libcurl ends a stalled transfer with the same code as one that ran
      // out of time; only its words tell the two apart.
      if (f.stall_limit.count() > 0 && f.library_text.starts_with("Operation too slow"))
        return "the server stopped answering; nothing came for " + duration_words(f.stall_limit);
      return "the server did not finish answering within " + duration_words(f.whole_limit);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Every address was checked for http or https before it was sent, so
      // after a connection this is a reply without an HTTP status line
      // ("HTTP/0.9").
      if (!f.connected) break;
      [[fallthrough]];
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "the reply is not an HTTP answer; is something other than a web server listening there?";
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_RECV_ERROR:
      return f.got_head ? "the connection broke while the reply was arriving" : "the connection broke before the server answered";
    case CURLE_SEND_ERROR:
      return "the connection broke while the request was being sent";
    case CURLE_PARTIAL_FILE:
      return "the reply broke off before the end";
    case CURLE_BAD_CONTENT_ENCODING:
      return "the reply is compressed in a way that cannot be read";
    case CURLE_SSL_CONNECT_ERROR:
      return "a secure (TLS) connection with the server could not be made";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate could not be verified, so nothing was sent to it";
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CRL_BADFILE:
      return "the certificates to check the server with could not be read";
    case CURLE_URL_MALFORMAT:
      return "that address cannot be read as a web address";
    case CURLE_OUT_OF_MEMORY:
      return "Brindlemoor ran out of memory";
    default:
      break;
  }
  return f.library_text;
}

}  // namespace

std::string proxy_words(std::string_view proxy, std::string_view variable, std::string_view what) {
  return fmt::format("the proxy at {} that {} names{}{}; to reach the server directly, add its host to no_proxy",
                     proxy, variable, what.empty() ? "" : " ", what);
}

std::string transfer_failure_words(const TransferFailure& f) {
  if (f.proxy.empty() || static_cast<CURLcode>(f.code) == CURLE_COULDNT_RESOLVE_PROXY) return direct_failure_words(f);
  // A tunnel the proxy would not open is the proxy's answer, not a reply of
  // the server's that broke off.
  if (f.proxy_connect_status >= 300) {
    const std::string answered =
        f.proxy_connect_status == 407 ? std::string("407, asking for a sign-in Brindlemoor does not give")
                                      : std::to_string(f.proxy_connect_status);
    return proxy_words(f.proxy, f.proxy_variable,
                       fmt::format("would not open a connection to the server (it answered {})", answered));
  }
  // The proxy, not the server, may be what refused or hung up: a proxy
  // outside the user's network cannot reach a server inside it.
  return fmt::format("{} — the request went through {}", direct_failure_words(f),
                     proxy_words(f.proxy, f.proxy_variable, ""));
}

std::string transport_error_text(std::string_view peer, const AppError& error, const std::string& url) {
  // An Http error's text is the client's own words; any other kind keeps
  // its prefix ("io: ...") so the user still sees what sort of failure it was.
  std::string words = error.is(ErrorKind::Http) ? error.text() : error.message();
  std::string out(peer);
  out += ": ";
  out += without_address(std::move(words), url);
  return out;
}

AppError named_transport_error(std::string_view peer, AppError error, const std::string& url) {
  if (!error.is(ErrorKind::Http)) return error;
  return AppError::msg(transport_error_text(peer, error, url));
}

}  // namespace bm::net
