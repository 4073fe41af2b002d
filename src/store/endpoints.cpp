// The ordered rules of endpoints::classify and the host classes, with the
// cross-check against libcurl's own reading of the address.
#include "store/endpoints.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"
#include "net/loopback_name.h"
#include "store/text_trim.h"

namespace bm::store::endpoints {

namespace {

constexpr const char* kExample = "http://localhost:11434/v1";

std::string lower_trimmed_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

EndpointClass classify_ipv4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (net::is_loopback_ipv4(a)) return EndpointClass::Loopback;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
      in(0x64400000, 10)) {
    return EndpointClass::PrivateNetwork;
  }
  return EndpointClass::Public;
}

struct CurlUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> curl_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(u, part, &text, flags);
  // libcurl can hand back a string together with an error: freed either way.
  std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
  if (rc != CURLUE_OK || !text) return std::nullopt;
  return std::string(text);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// True when libcurl reads the same scheme, host and effective port.
bool same_host(CURLU* u, const ParsedUrl& url) {
  auto scheme = curl_part(u, CURLUPART_SCHEME, 0);
  // libcurl's own IDN conversion reads the host in the process's locale
  // encoding (and fails under "C"), so an international name is taken as
  // written and brought to ASCII here with the same UTS #46 rules the URL
  // reader uses.
  auto host = curl_part(u, CURLUPART_HOST, 0);
  if (host && !is_ascii(*host)) host = domain_to_ascii(*host);
  auto port = curl_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return false;
  if (lower_trimmed_dots(*scheme) != url.scheme) return false;
  if (*port != std::to_string(url.port.value_or(default_port(url.scheme).value_or(0)))) return false;

  switch (url.host.kind) {
    case UrlHost::Kind::Ipv4: {
      in_addr a{};
      if (inet_pton(AF_INET, host->c_str(), &a) != 1) return false;
      return ntohl(a.s_addr) == url.host.ipv4;
    }
    case UrlHost::Kind::Ipv6: {
      if (host->size() < 2 || host->front() != '[' || host->back() != ']') return false;
      std::string inner = host->substr(1, host->size() - 2);
      in6_addr a{};
      if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
      for (int i = 0; i < 8; ++i) {
        uint16_t piece = static_cast<uint16_t>((a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1]);
        if (piece != url.host.ipv6[static_cast<size_t>(i)]) return false;
      }
      return true;
    }
    case UrlHost::Kind::Domain:
      return lower_trimmed_dots(*host) == lower_trimmed_dots(url.host.name);
    default:
      return false;
  }
}

// libcurl's path when it reads the same scheme, host and effective port.
std::optional<std::string> curl_reads_the_same(const std::string& text, const ParsedUrl& url) {
  std::unique_ptr<CURLU, CurlUrl> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto path = curl_part(u.get(), CURLUPART_PATH, 0);
  if (!path || !same_host(u.get(), url)) return std::nullopt;
  return path;
}

// The address with the host in ASCII and the path as libcurl will send it
// (trailing "/" dropped, as in base_url), when libcurl reads both it and the
// text as typed the way the URL reader does. An international name can map
// to ASCII that libcurl refuses as a host: then nothing could ever call it.
std::optional<std::string> connect_form(const std::string& text, const ParsedUrl& url) {
  auto path = curl_reads_the_same(text, url);
  if (!path) return std::nullopt;
  std::string_view p = *path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string form = fmt::format("{}://{}{}{}", url.scheme, url.host.serialize(),
                                 url.port ? fmt::format(":{}", *url.port) : std::string(), p);
  if (!curl_reads_the_same(form, url)) return std::nullopt;
  return form;
}

AppError refusal(std::string text) { return AppError::msg(std::move(text)); }

}  // namespace

std::string_view to_text(EndpointClass c) {
  switch (c) {
    case EndpointClass::Loopback:
      return "loopback";
    case EndpointClass::PrivateNetwork:
      return "private-network";
    case EndpointClass::Public:
      return "public";
  }
  return "public";
}

EndpointClass classify_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::Domain: {
      if (net::is_loopback_name(host.name)) return EndpointClass::Loopback;
      std::string name = lower_trimmed_dots(host.name);
      if (name.size() < 6) return EndpointClass::Public;
      if (ends_with(name, ".local")) return EndpointClass::PrivateNetwork;
      return EndpointClass::Public;
    }
    case UrlHost::Kind::Ipv4:
      return classify_ipv4(host.ipv4);
    case UrlHost::Kind::Ipv6: {
      const auto& a = host.ipv6;
      bool zero_prefix = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
      if (zero_prefix && a[5] == 0 && a[6] == 0 && a[7] == 1) return EndpointClass::Loopback;
      if (zero_prefix && a[5] == 0xFFFF) {
        return classify_ipv4((static_cast<uint32_t>(a[6]) << 16) | a[7]);
      }
      if ((a[0] & 0xFFC0) == 0xFE80 || (a[0] & 0xFE00) == 0xFC00) {
        return EndpointClass::PrivateNetwork;
      }
      return EndpointClass::Public;
    }
    default:
      return EndpointClass::Public;
  }
}

std::string_view credentials_refusal() {
  return "Take the username and password out of the address. A key goes in the key field, where "
         "the keyring holds it and nothing prints it.";
}

std::string without_credentials(std::string_view address) {
  // After the scheme's colon any run of slashes (a special scheme reads
  // "http:u:p@h" and "http:///u:p@h" alike); the authority ends where its
  // path, query or fragment starts.
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  const size_t start = address.find_first_not_of("/\\", colon + 1);
  if (start == std::string_view::npos) return std::string(address);
  const size_t end = address.find_first_of("/\\?#", start);
  const size_t at = address.substr(start, end - start).rfind('@');  // npos - start: to the end
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out += address.substr(start + at + 1);
  return out;
}

namespace {

// "http:", "HTTPS://", "ftp://", " ollama+x://": a scheme (after any leading
// blanks and controls, which URL readers drop), its colon, and then slashes
// unless the scheme is one a URL reader reads without them.
bool reads_as_address(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  const size_t scheme_start = i;
  if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) return false;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return false;
  const std::string scheme = ascii_lower(s.substr(scheme_start, i - scheme_start));
  if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '\\')) return true;
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

std::string without_credentials_in_json(std::string_view text, int* cleaned) {
  int changed = 0;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t end = i + 1;  // the closing quotation mark, or the end of the text
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    const std::string_view token = text.substr(i, std::min(end + 1, text.size()) - i);
    size_t after = end + 1;
    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
    const bool is_key = after < text.size() && text[after] == ':';
    i += token.size();
    if (is_key) {
      out += token;
      continue;
    }
    // The string as a reader would see it, escapes decoded; a token no
    // reader takes is cleaned as the bytes it holds.
    auto decoded = parse_json_strict(token);
    if (decoded && decoded->is_string()) {
      const std::string& value = decoded->get_ref<const std::string&>();
      std::string clean = reads_as_address(value) ? without_credentials(value) : value;
      changed += clean != value;
      out += clean == value ? std::string(token) : json_text(Json(clean));
    } else {
      std::string_view inner = token.substr(1);
      if (inner.ends_with('"')) inner.remove_suffix(1);
      std::string clean = reads_as_address(inner) ? without_credentials(inner) : std::string(inner);
      changed += clean != inner;
      out += '"';
      out += clean;
      if (token.size() > 1 && token.ends_with('"')) out += '"';
    }
  }
  if (cleaned) *cleaned = changed;
  return out;
}

Result<EndpointAddress> classify(std::string_view address) {
  std::string_view text = trim_unicode_space(address);
  if (text.empty()) {
    return fail(refusal(fmt::format("Enter the server's address. Ollama's is {}.", kExample)));
  }
  if (text.find("://") == std::string_view::npos) {
    return fail(refusal(
        fmt::format("The address needs http:// or https:// in front of it, like {}.", kExample)));
  }
  // A control character (a NUL ends the text for libcurl, a tab is dropped by
  // one reader only) means the two readers see different addresses.
  bool controls = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  auto url = controls ? std::nullopt : parse_url(text);
  bool http_like = url && (url->scheme == "http" || url->scheme == "https");
  std::optional<std::string> connect_url;
  if (http_like) connect_url = connect_form(std::string(text), *url);
  if (!url || (http_like && !connect_url)) {
    return fail(refusal(fmt::format(
        "That is not an address Brindlemoor can call. It looks like {}.", kExample)));
  }
  if (!http_like) {
    return fail(refusal(
        fmt::format("The address has to start with http:// or https://, not {}://.", url->scheme)));
  }
  if (!url->username.empty() || !url->password.empty()) return fail(refusal(std::string(credentials_refusal())));
  if (url->has_query || url->has_fragment) {
    return fail(refusal(
        "Leave off anything after the path. Brindlemoor adds /models and /chat/completions to "
        "this address itself."));
  }
  if (url->host.kind == UrlHost::Kind::None || url->host.kind == UrlHost::Kind::Empty) {
    return fail(refusal("The address needs a host, like localhost or 192.168.1.20."));
  }
  EndpointClass klass = classify_host(url->host);
  if (url->scheme == "http" && klass == EndpointClass::Public) {
    return fail(refusal(
        "A server on the internet has to be https://. Plain http would send your notes across "
        "the network in the clear."));
  }

  EndpointAddress out;
  out.authority = url->host.serialize();
  if (url->port) out.authority += fmt::format(":{}", *url->port);
  out.origin = fmt::format("{}://{}", url->scheme, out.authority);
  std::string_view base = text;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  out.base_url = std::string(base);
  out.klass = klass;
  out.connect_url = std::move(*connect_url);
  return out;
}

}  // namespace bm::store::endpoints
