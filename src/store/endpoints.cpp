// The ordered rules of endpoints::classify and the host classes, with the
// cross-check against libcurl's own reading of the address.
#include "store/endpoints.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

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
      // "192.168.1.5." is that address to the URL reader and a name to
      // libcurl; connect_url then carries it without the dot.
      std::string digits = *host;
      while (!digits.empty() && digits.back() == '.') digits.pop_back();
      in_addr a{};
      if (inet_pton(AF_INET, digits.c_str(), &a) != 1) return false;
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What is wrong with an address that cannot be called, read from its text,
// in words that say what to change; none when nothing plain is found.
std::optional<std::string> uncallable_reason(std::string_view text, bool parsed) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "it holds a tab, a line break or another control character; type it again on one line";
  const size_t scheme_end = text.find("://");
  std::string_view scheme = text.substr(0, scheme_end);
  if (scheme.empty()) return "http or https goes before ://";
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())))
    return fmt::format("\"{}\" before :// is not http or https", scheme);
  std::string_view rest = text.substr(scheme_end + 3);
  const size_t slash = rest.find('\\');
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (slash != std::string_view::npos && slash < authority.size())
    return "a backslash (\\) stands where a / belongs";
  if (std::count(authority.begin(), authority.end(), '@') > 1) return "it has more than one @ before the host";
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "the IPv6 address in it has no closing ]";
    std::string_view inner = host.substr(1, close - 1);
    if (const size_t zone = inner.find('%'); zone != std::string_view::npos) {
      return fmt::format(
          "\"{}\" after the IPv6 address names a network interface (a zone), which a web address cannot carry. "
          "Use the server's IPv4 address or its name on your network instead",
          inner.substr(zone));
    }
    if (!parsed) return fmt::format("{} is not an IPv6 address", inner);
    if (host.substr(close + 1).starts_with(':')) port = host.substr(close + 2);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty() && !all_digits(port)) return fmt::format("the port \"{}\" is not a number", port);
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535))
    return fmt::format("the port {} is larger than 65535, the highest there is", port);
  if (host.find(':') != std::string_view::npos && !parsed)
    return fmt::format("an IPv6 address goes in square brackets, like http://[{}]:11434", host);
  if (host.find(' ') != std::string_view::npos) return "there is a space in the host name";
  if (host.empty()) return "there is no host after ://";
  if (host.find_first_not_of("0123456789.") == std::string_view::npos && !parsed)
    return fmt::format("{} is not an IPv4 address: that is four numbers from 0 to 255, joined by dots", host);
  return std::nullopt;
}

// 0.0.0.0 and [::] name no host: a server listening on them answers on every
// address of its machine, but nothing can be reached at them.
bool is_unspecified(const UrlHost& host) {
  if (host.kind == UrlHost::Kind::Ipv4) return host.ipv4 == 0;
  if (host.kind != UrlHost::Kind::Ipv6) return false;
  const auto& a = host.ipv6;
  const bool zero_prefix = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
  return zero_prefix && a[6] == 0 && a[7] == 0 && (a[5] == 0 || a[5] == 0xFFFF);
}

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

namespace {

// One cut of without_credentials; none when the address holds no "@" there.
std::optional<std::string> one_credentials_cut(std::string_view address) {
  // Read as parse_url reads it: leading spaces and controls skipped, tabs and
  // line breaks dropped wherever they stand; each character read keeps the
  // byte it came from.
  size_t lead = 0;
  while (lead < address.size() && static_cast<unsigned char>(address[lead]) <= 0x20) ++lead;
  std::string read;
  std::vector<size_t> byte;
  for (size_t i = lead; i < address.size(); ++i) {
    if (address[i] == '\t' || address[i] == '\n' || address[i] == '\r') continue;
    read += address[i];
    byte.push_back(i);
  }
  const std::optional<UrlSplit> split = split_url(read);
  if (!split || !split->at) return std::nullopt;
  std::string out(address.substr(0, byte[split->authority_begin]));
  out += address.substr(byte[*split->at] + 1);
  return out;
}

}  // namespace

std::string without_credentials(std::string_view address) {
  std::string out(address);
  // A cut can join slashes into a new authority ("http://a@//u:p@h").
  while (auto cut = one_credentials_cut(out)) out = std::move(*cut);
  return out;
}

namespace {

// One character of a text as a JSON reader would decode it, with the bytes
// it was written as ("@" may stand as "\u0040", "/" as "\/").
struct DecodedChar {
  char c = 0;           // the character; 0x7f stands for any non-ASCII one
  size_t begin = 0;     // its first byte in the text
  size_t end = 0;       // one past its last byte
  bool quote = false;   // an unescaped quotation mark: a string ends or starts
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every escape decoded wherever it stands, inside a string or not, so text
// no reader can follow (a stray quote, a cut-off string) decodes all the same.
std::vector<DecodedChar> decode_escapes(std::string_view text) {
  std::vector<DecodedChar> out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    DecodedChar d{text[i], i, i + 1, false};
    if (text[i] == '"') {
      d.quote = true;
    } else if (static_cast<unsigned char>(text[i]) >= 0x80) {
      d.c = 0x7f;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      const char e = text[i + 1];
      d.end = i + 2;
      switch (e) {
        case 'b': d.c = '\b'; break;
        case 'f': d.c = '\f'; break;
        case 'n': d.c = '\n'; break;
        case 'r': d.c = '\r'; break;
        case 't': d.c = '\t'; break;
        case 'u': {
          int value = 0;
          bool hex = i + 6 <= text.size();
          for (size_t k = i + 2; hex && k < i + 6; ++k) {
            const int h = hex_value(text[k]);
            hex = h >= 0;
            value = value * 16 + h;
          }
          if (hex) {
            d.c = value < 0x80 ? static_cast<char>(value) : static_cast<char>(0x7f);
            d.end = i + 6;
          } else {
            d.c = 'u';
          }
          break;
        }
        default: d.c = e; break;  // \" \\ \/ and escapes no reader takes
      }
    }
    out.push_back(d);
    i = d.end;
  }
  return out;
}

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An unescaped quote can end a JSON string only where what follows it (past
// white space) continues the JSON: a comma, a colon, a closing bracket or
// the end. Any other quote is a stray one inside the text, such as a quote
// typed into a password, and the address reads on across it.
bool may_end_string(std::string_view text, size_t after) {
  while (after < text.size() && json_space(text[after])) ++after;
  return after == text.size() || text[after] == ',' || text[after] == ':' || text[after] == '}' ||
         text[after] == ']';
}

// The text as a URL reader is handed it: escapes decoded, tabs and line
// breaks dropped (the reader drops them wherever they stand), and a mark
// where a JSON string may end. Each character keeps the bytes it came from.
struct ReadText {
  std::string chars;
  std::vector<size_t> begin, end;
  std::vector<size_t> string_end;  // for each position, where its string may end
};

ReadText read_text(std::string_view text) {
  ReadText r;
  std::vector<bool> ends;
  for (const DecodedChar& d : decode_escapes(text)) {
    if (!d.quote && (d.c == '\t' || d.c == '\n' || d.c == '\r')) continue;
    r.chars += d.quote ? '"' : d.c;
    r.begin.push_back(d.begin);
    r.end.push_back(d.end);
    ends.push_back(d.quote && may_end_string(text, d.end));
  }
  r.string_end.resize(r.chars.size());
  size_t next = r.chars.size();
  for (size_t i = r.chars.size(); i-- > 0;) {
    if (ends[i]) next = i;
    r.string_end[i] = next;
  }
  return r;
}

// One pass: the byte ranges of every username and password found, in order.
std::vector<std::pair<size_t, size_t>> credential_cuts(std::string_view text) {
  const ReadText r = read_text(text);
  std::vector<std::pair<size_t, size_t>> cuts;
  size_t k = 0;
  while (k < r.chars.size()) {
    if (r.chars[k] != ':') {
      ++k;
      continue;
    }
    // The scheme before the colon: letters, digits, "+", "-", "." from a
    // letter, inside the same string.
    size_t start = k;
    while (start > 0 && r.string_end[start - 1] == r.string_end[k] && scheme_char(r.chars[start - 1])) --start;
    while (start < k && !std::isalpha(static_cast<unsigned char>(r.chars[start]))) ++start;
    if (start == k) {
      ++k;
      continue;
    }
    // Read as the URL reader reads it, up to where the string may end.
    const std::string_view address = std::string_view(r.chars).substr(start, r.string_end[k] - start);
    const std::optional<UrlSplit> split = split_url(address);
    if (!split || !split->has_authority) {
      ++k;
      continue;
    }
    if (!split->at) {
      // No address starting inside this authority finds an "@" in it
      // either, unless one read without special rules runs on past a
      // backslash; only a colon just before its end can start one past it.
      const size_t end = start + split->authority_end;
      const bool backslash = end < r.chars.size() && r.chars[end] == '\\';
      k = backslash ? k + 1 : std::max(k + 1, end == 0 ? 0 : end - 1);
      continue;
    }
    const size_t first = start + split->authority_begin, at = start + *split->at;
    cuts.emplace_back(r.begin[first], r.end[at]);
    k = at + 1;  // the host may itself start another address
  }
  return cuts;
}

}  // namespace

std::string without_credentials_in_text(std::string_view text, int* cleaned) {
  std::string out(text);
  int count = 0;
  // A cut can join what was on either side into an address of its own
  // ("http://a@//u:p@h" leaves "http:////u:p@h"), so the text is read again
  // until nothing more goes.
  for (;;) {
    const auto cuts = credential_cuts(out);
    if (cuts.empty()) break;
    count += static_cast<int>(cuts.size());
    std::string next;
    next.reserve(out.size());
    size_t from = 0;
    for (const auto& [begin, end] : cuts) {
      next.append(out, from, begin - from);
      from = end;
    }
    next.append(out, from);
    out = std::move(next);
  }
  if (cleaned) *cleaned = count;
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
    if (auto reason = uncallable_reason(text, url.has_value())) {
      return fail(refusal(fmt::format(
          "That is not an address Brindlemoor can call: {}. It looks like {}.", *reason, kExample)));
    }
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
  // Refused over https too: a client connects to this machine there, which
  // is not where an address of the internet would lead.
  if (is_unspecified(url->host)) {
    return fail(refusal(fmt::format(
        "{} is not an address a server can be reached at: a server set to listen on it answers on every "
        "address of its machine. Use 127.0.0.1 or localhost for a server on this computer, or the machine's "
        "address on your network.",
        url->host.serialize())));
  }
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
