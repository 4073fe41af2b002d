// The URL standard's basic parser for absolute URLs without a base, reduced to
// what is kept in ParsedUrl. Host parsing follows the standard step by step,
// since that is where parsers disagree about where a request goes.
#include "store/url_parse.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"

namespace bm::store {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Callers test is_hex_digit first: a character that is no hex digit is not refused here but falls
// through to the upper-case arithmetic and gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Applies to opaque hosts as they stand, and through forbidden_domain_char to domains. "%" is not
// in the list, so an opaque host may keep its percent escapes.
bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Run on the result of domain_to_ascii, when percent escapes are already decoded. A "%" still
// present then was not part of a valid escape, or came out of one such as "%25", and the host is
// refused.
bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// One pass: decoded bytes are not looked at again, so "%2541" becomes "%41" and not "A". A "%"
// without two hex digits after it is copied as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The result holds at least one part, so callers may use back() without a test: "" gives one empty
// part and "a." gives "a" and "". The parts are views into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The standard's IPv4 number parser; values past 2^32 are kept saturated.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" has lost its prefix by now and counts as zero. A lone "0" does not come here,
  // since the octal branch needs two characters; it is read as decimal.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex_digit(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // The cap of 2^40 lies above the largest limit parse_ipv4 tests against, 2^32, so a capped
    // value is still refused there. It also keeps the next multiplication, by 16 at most, far from
    // overflowing 64 bits.
    v = std::min<uint64_t>(v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d),
                           uint64_t{1} << 40);
  }
  return v;
}

// Decides whether parse_host must read the host as IPv4. Once this is true, a failed parse_ipv4
// fails the whole host; it does not fall back to a domain name.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is allowed, so "127.0.0.1." is judged by its "1". An empty host has no last
  // label to judge.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

// Takes the text between the brackets. Pieces are stored from the left as they are read; compress
// remembers the index just after a "::", and the pieces read since then are moved to the right end
// at the close.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Must start as zeros: pieces covered by "::" are not written, and the dotted IPv4 tail builds
  // each piece on top of what is there.
  std::array<uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  // Gives -1 past the end, so look-ahead needs no bounds test. The cast to unsigned char keeps
  // bytes from 0x80 up from turning negative and being taken for the end.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused, since the split of zeros between the two would be ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so the position goes back to
      // read them again as decimal. The tail fills two pieces, hence the bound of 6 on the next
      // line.
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails. In "1::" the second colon is
      // still there and is taken as the compression on the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", compress is 2 and
    // piece is 3, so one swap exchanges address[2] with address[7], and the zeros end up in
    // between.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Brackets are tested first, for both kinds of scheme. After that an opaque host keeps its text
// unchanged, while the others are decoded, mapped to ASCII and then sorted into IPv4 or domain.
std::optional<UrlHost> parse_host(std::string_view input, bool opaque) {
  UrlHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    host.kind = UrlHost::Kind::Ipv6;
    host.ipv6 = *v6;
    return host;
  }
  if (opaque) {
    for (char c : input)
      if (c != '%' && forbidden_host_char(c)) return std::nullopt;
    host.kind = input.empty() ? UrlHost::Kind::Empty : UrlHost::Kind::Opaque;
    host.name = std::string(input);
    return host;
  }
  // The order matters: decoding and mapping can produce dots, digits or delimiters that the raw
  // text did not show. "a%2Fb" becomes "a/b" and is refused below, and "%3127.0.0.1" is recognised
  // as an IPv4 address.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    host.kind = UrlHost::Kind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = UrlHost::Kind::Domain;
  host.name = std::move(*ascii);
  return host;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting best_len at 1 leaves a lone zero piece written as "0", and the strict comparison
    // keeps the first of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start of the address both are needed. The loop's own step accounts for the last
      // piece of the run.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII names only need lower case and skip ICU. A label starting with "xn--" in any case
  // still goes through it, so that its Punycode is checked.
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain)) {
      punycode = punycode || (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--");
    }
    if (!punycode) return ascii_lower(domain);
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The buffer is sized once and there is no retry: a result that does not fit sets a failure
  // status, and the domain is refused.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // The URL standard turns off hyphen checks and DNS length checks.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports problems with the name itself in info.errors, apart from status, so both must be
  // tested.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UrlHost::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                         ipv4 & 0xFF);
    case Kind::Ipv6:
      return "[" + serialize_ipv6(ipv6) + "]";
    case Kind::Domain:
    case Kind::Opaque:
      return name;
    default:
      return {};
  }
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool ParsedUrl::special() const { return special_scheme(scheme); }

// Works on offsets into the input as given and strips nothing; parse_url removes tabs and line
// breaks before calling it, so the offsets refer to that cleaned copy.
std::optional<UrlSplit> split_url(std::string_view input) {
  UrlSplit split;
  size_t colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  split.scheme = ascii_lower(input.substr(0, colon));
  split.special = special_scheme(split.scheme);
  const bool special = split.special;
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  size_t begin = colon + 1;
  if (special) {
    // Any run of slashes or backslashes leads to the authority.
    size_t i = begin;
    while (i < input.size() && is_slash(input[i])) ++i;
    if (split.scheme == "file" && i - begin < 2) return split;  // a path with no host
    begin = i;
  } else if (input.substr(begin, 2) == "//") {
    begin += 2;
  } else {
    return split;  // an opaque path
  }
  split.has_authority = true;
  split.authority_begin = begin;
  size_t end = begin;
  while (end < input.size() && !is_slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
  split.authority_end = end;
  size_t at = input.substr(begin, end - begin).rfind('@');
  if (at != std::string_view::npos) split.at = begin + at;
  return split;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go from
  // everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  auto split = split_url(input);
  if (!split) return std::nullopt;
  ParsedUrl url;
  url.scheme = split->scheme;
  const bool special = split->special;
  // A view, so that each substr below is a view into input as well; substr on the string itself
  // would return temporaries and leave after_authority dangling.
  const std::string_view text = input;
  std::string_view after_authority = text.substr(split->has_authority ? split->authority_end : url.scheme.size() + 1);
  if (url.scheme == "file" && !split->has_authority) url.host.kind = UrlHost::Kind::Empty;

  if (split->has_authority) {
    std::string_view authority =
        text.substr(split->authority_begin, split->authority_end - split->authority_begin);
    std::string_view hostport = authority;
    if (split->at) {
      const size_t at = *split->at - split->authority_begin;
      std::string_view userinfo = authority.substr(0, at);
      hostport = authority.substr(at + 1);
      size_t c = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, c));
      // The first colon divides the two, so a password may contain colons itself. Both are kept as
      // written, with percent escapes undecoded.
      if (c != std::string_view::npos) url.password = std::string(userinfo.substr(c + 1));
      if (special && hostport.empty()) return std::nullopt;
    }
    // The port starts at the first ":" outside brackets.
    size_t port_at = std::string_view::npos;
    // Colons inside an IPv6 address are not port separators: in "[::1]:8080" the port starts at
    // the colon after the bracket.
    bool in_brackets = false;
    for (size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] == '[') in_brackets = true;
      else if (hostport[i] == ']') in_brackets = false;
      else if (hostport[i] == ':' && !in_brackets) {
        port_at = i;
        break;
      }
    }
    std::string_view host_text = hostport.substr(0, port_at);
    if (special && host_text.empty() && url.scheme != "file") return std::nullopt;
    if (port_at != std::string_view::npos) {
      std::string_view port_text = hostport.substr(port_at + 1);
      if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
      // A colon with no digits after it is accepted and leaves the port unset.
      if (!port_text.empty()) {
        uint64_t port = 0;
        for (char c : port_text) {
          port = port * 10 + static_cast<uint64_t>(c - '0');
          // Tested at each digit, so a long run of digits cannot overflow; leading zeros do no
          // harm.
          if (port > 65535) return std::nullopt;
        }
        // A scheme with no default compares as different, so its port is kept. Port 80 is dropped
        // for http but kept for https.
        if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
      }
    }
    if (host_text.empty()) {
      url.host.kind = UrlHost::Kind::Empty;
    } else {
      auto host = parse_host(host_text, !special);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
      if (url.scheme == "file" && url.host.kind == UrlHost::Kind::Domain &&
          url.host.name == "localhost") {
        url.host = UrlHost{UrlHost::Kind::Empty};
      }
    }
  }

  // A "?" after the "#" belongs to the fragment: "/a#b?c" has a fragment and no query.
  size_t q = after_authority.find('?');
  size_t h = after_authority.find('#');
  url.has_fragment = h != std::string_view::npos;
  url.has_query = q != std::string_view::npos && (h == std::string_view::npos || q < h);
  return url;
}

}  // namespace bm::store
