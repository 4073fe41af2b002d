// Transport failures worded for the user.
#include "net/transport_error.h"

#include <cctype>
#include <utility>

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

std::string transport_error_text(std::string_view peer, const AppError& error, const std::string& url) {
  // An Http error's text is the client's own words; any other kind keeps
  // its prefix ("io: ...") so the user still sees what sort of failure it was.
  std::string words = error.is(ErrorKind::Http) ? error.text() : error.message();
  std::string out(peer);
  out += ": ";
  out += without_address(std::move(words), url);
  return out;
}

}  // namespace bm::net
