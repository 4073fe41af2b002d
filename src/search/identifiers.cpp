// The four passes over a text (tokens, keyword and number pairs, dates in
// words, spoken addresses) and the de-duplicating collector behind them.
#include "search/identifiers.h"

#include <algorithm>
#include <array>
#include <string>

#include <re2/re2.h>

#include "core/text.h"
#include "search/ip_address.h"
#include "search/spoken_addresses.h"
#include "search/words.h"

namespace bm::search {

namespace {

// Finds addresses, networks, MACs, VLANs, ports, host names and dates in a text and gives each a
// canonical form. extract_identifiers sends the findings of its passes, in a fixed order, into one
// Collector, which drops duplicates by kind and canonical form and stops growing at a cap. In the
// token pass, classify_token_forms takes off brackets, prefixes and ports and leaves the bare
// remainder to classify_token. Only a token without any reading is tried again, first in pieces
// cut at hyphens, then with look-alike letters turned into digits. The expressions below are
// compiled once and shared by all calls.
struct Patterns {
  RE2 mac_colon{"(?i)[0-9a-f]{2}(?::[0-9a-f]{2}){5}"};
  RE2 mac_hyphen{"(?i)[0-9a-f]{2}(?:-[0-9a-f]{2}){5}"};
  RE2 mac_dotted{"(?i)[0-9a-f]{4}(?:\\.[0-9a-f]{4}){2}"};
  RE2 vlan{"(?i)vlans?[-_]?(\\d{1,4})"};
  RE2 protocol_port{"(?i)(?:tcp|udp)/(\\d{1,5})"};
};

// A function-local static: the expressions are compiled on the first call, and C++ makes that
// initialization safe when several threads arrive together.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// A dotted name counts as a host only when its last label is listed here, which keeps file names
// such as "report.pdf" out. Entries must be lower case, because host_norm lowers the label before
// comparing.
constexpr std::array<std::string_view, 36> kTopLevelDomains = {
    "com", "net", "org",  "io",   "dev",   "app",   "edu",      "gov",  "mil",
    "int", "info", "biz", "co",   "uk",    "us",    "ca",       "au",   "de",
    "fr",  "jp",  "nl",   "eu",   "ai",    "cloud", "tech",     "sh",   "me",
    "tv",  "local", "lan", "internal", "corp", "home", "arpa", "test", "example"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '[' || c == ']' || c == '_';
}

// Strips sentence punctuation from both ends without copying. A leading ':' stays, unlike a
// trailing one, because "::1" and the bare port ":443" begin with it.
std::string_view trim_token(std::string_view t) {
  auto trailing = [](char c) { return c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; };
  auto leading = [](char c) { return c == '-' || c == '.' || c == '/' || c == '_'; };
  while (!t.empty() && trailing(t.back())) t.remove_suffix(1);
  while (!t.empty() && leading(t.front())) t.remove_prefix(1);
  return t;
}


// The length check comes before the conversion, which bounds the value. Zero is refused, while
// leading zeros count towards the length: with five digits allowed, "00080" gives 80 and "000080"
// gives nothing.
std::optional<uint32_t> bounded_number(std::string_view s, size_t max_digits, uint32_t max) {
  if (s.size() > max_digits || !all_ascii_digits(s)) return std::nullopt;
  uint64_t v = ascii_digits_value(s);
  if (v < 1 || v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> port_number(std::string_view s) { return bounded_number(s, 5, 65535); }
// VLAN ids 0 and 4095 are reserved in 802.1Q, so the usable range ends at 4094.
std::optional<uint32_t> vlan_number(std::string_view s) { return bounded_number(s, 4, 4094); }

Identifier plain(IdentifierKind kind, std::string_view text, std::string norm) {
  Identifier id;
  id.kind = kind;
  id.text = std::string(text);
  id.norm = std::move(norm);
  return id;
}

// Expects an IPv4 address in its mapped form, where the four address bytes are the last ones, 12
// to 15. Both bounds are set to the same address; classify_network moves the upper one afterwards.
Identifier address_identifier(IdentifierKind kind, std::string_view text, AddressFamily family,
                              const Address16& address) {
  Identifier id = plain(kind, text,
                        family == AddressFamily::V4
                            ? format_ipv4(static_cast<uint32_t>((address[12] << 24) |
                                                                (address[13] << 16) |
                                                                (address[14] << 8) | address[15]))
                            : format_ipv6(address));
  id.family = family;
  id.addr_lo = id.addr_hi = address;
  return id;
}

Identifier port_identifier(std::string_view text, uint32_t port) {
  return plain(IdentifierKind::Port, text, std::to_string(port));
}

// An IPv6 address written with at least `min_colons` colons.
std::optional<Address16> colon_ipv6(std::string_view s, size_t min_colons) {
  // Counting colons first turns away tokens such as "host:443" before any parsing.
  if (static_cast<size_t>(std::count(s.begin(), s.end(), ':')) < min_colons) return std::nullopt;
  return parse_ipv6(s);
}

// Brings the three written forms to lower-case pairs joined by colons, so "001A.2B3C.4D5E" becomes
// "00:1a:2b:3c:4d:5e" and equals the same MAC written with hyphens. The lengths are 17 for six
// pairs with five separators and 14 for three groups of four with two dots.
std::optional<std::string> mac_norm(std::string_view token) {
  if (token.size() != 17 && token.size() != 14) return std::nullopt;
  // Every written form starts with two hex digits; most tokens of these
  // lengths (host names) are turned away here, before the patterns run.
  if (!is_hex_digit(token[0]) || !is_hex_digit(token[1])) return std::nullopt;
  const Patterns& p = patterns();
  if (!RE2::FullMatch(token, p.mac_colon) && !RE2::FullMatch(token, p.mac_hyphen) &&
      !RE2::FullMatch(token, p.mac_dotted))
    return std::nullopt;
  std::string hex;
  for (char c : token)
    if (c != ':' && c != '-' && c != '.') hex += c;
  if (hex.size() != 12) return std::nullopt;
  hex = ascii_lower(hex);
  std::string norm;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) norm += ':';
    norm.append(hex, i, 2);
  }
  return norm;
}

// A host name label: letters, digits, '_' and '-', not starting or ending
// with '-'.
bool is_host_label(std::string_view label) {
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-'; };
  return !label.empty() && label.front() != '-' && label.back() != '-' && std::all_of(label.begin(), label.end(), allowed);
}

// Accepts a name of at least two labels within the DNS limits of 253 characters in total and 63
// per label. One final root dot is dropped first, so "Example.com." and "example.com" share a
// canonical form. An empty label, as in "a..com", refuses the whole name.
std::optional<std::string> host_norm(std::string_view token) {
  std::string_view name = token;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() > 253) return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string tld = ascii_lower(name.substr(dot + 1));
  if (std::find(kTopLevelDomains.begin(), kTopLevelDomains.end(), tld) == kTopLevelDomains.end())
    return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t end = name.find('.', start);
    std::string_view label = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (label.empty() || label.size() > 63 || !is_host_label(label))
      return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ascii_lower(name);
}

// The plain kinds of one token; the first rule that matches decides.
std::vector<Identifier> classify_token(std::string_view token,
                                       const std::optional<CivilDate>& reference) {
  if (auto v4 = parse_ipv4(token))
    return {address_identifier(IdentifierKind::Ipv4, token, AddressFamily::V4, ipv4_mapped(*v4))};
  if (auto v6 = colon_ipv6(token, 2))
    return {address_identifier(IdentifierKind::Ipv6, token, AddressFamily::V6, *v6)};
  if (auto mac = mac_norm(token)) return {plain(IdentifierKind::Mac, token, *mac)};
  // One numeric date can have several readings, so this branch may return more than one identifier
  // for a token.
  if (auto readings = numeric_date_readings(token); !readings.empty())
    return build_date_identifiers(token, readings, reference);
  // Five characters is the shortest match, "vlan" and one digit, so the cheap test spares other
  // tokens the expression. A number out of range does not end the search; the token still goes on
  // to the host rule.
  if (token.size() >= 5 && (token[0] == 'v' || token[0] == 'V')) {
    re2::StringPiece number;
    if (RE2::FullMatch(token, patterns().vlan, &number))
      if (auto vlan = vlan_number(std::string_view(number.data(), number.size())))
        return {plain(IdentifierKind::Vlan, token, std::to_string(*vlan))};
  }
  if (auto host = host_norm(token)) return {plain(IdentifierKind::Host, token, *host)};
  return {};
}

// A network written as address/prefix, with the written address after it when
// that is not the network's own address.
std::vector<Identifier> classify_network(std::string_view token) {
  // The token must contain a '/': without one, the text after the slash would be the whole token
  // again. The only caller checks this first. A second slash makes the prefix non-numeric, so
  // "1/2/2024" is refused here and can still be read as a date.
  size_t slash = token.find('/');
  std::string_view address_text = token.substr(0, slash);
  std::string_view prefix_text = token.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 3 || !all_ascii_digits(prefix_text)) return {};
  unsigned prefix = static_cast<unsigned>(ascii_digits_value(prefix_text));

  AddressFamily family;
  Address16 address;
  unsigned bits;
  if (auto v4 = parse_ipv4(address_text)) {
    if (prefix > 32) return {};
    family = AddressFamily::V4;
    address = ipv4_mapped(*v4);
    // The IPv4 part fills the last 32 of the 128 bits, so the mapped form's 96 leading bits are
    // added: a /24 becomes 120.
    bits = 96 + prefix;
  } else if (auto v6 = colon_ipv6(address_text, 2)) {
    if (prefix > 128) return {};
    family = AddressFamily::V6;
    address = *v6;
    bits = prefix;
  } else {
    return {};
  }
  Address16 first = network_first(address, bits);
  Address16 last = network_last(address, bits);
  IdentifierKind single = family == AddressFamily::V4 ? IdentifierKind::Ipv4 : IdentifierKind::Ipv6;
  Identifier network = address_identifier(IdentifierKind::Cidr, token, family, first);
  network.norm += "/" + std::to_string(prefix);
  network.addr_hi = last;
  std::vector<Identifier> out{std::move(network)};
  if (first != address) out.push_back(address_identifier(single, token, family, address));
  return out;
}

// Keeps findings in the order they were first pushed, one per kind and canonical form. The linear
// search stays cheap because the list is capped.
class Collector {
 public:
  void push(Identifier id) {
    for (auto& held : list_) {
      if (held.kind == id.kind && held.norm == id.norm) {
        // A more reliable reading takes the place of the held one at the same position; at equal
        // confidence the earlier one stays, so the order of the passes decides which written text
        // is kept.
        if (id.confidence < held.confidence) held = std::move(id);
        return;
      }
    }
    // Entries past the cap would be cut at the end; a later, lower-confidence
    // reading can still replace one of the first entries above.
    if (list_.size() < kMaxIdentifiersPerText) list_.push_back(std::move(id));
  }
  void push_all(std::vector<Identifier> ids) {
    for (auto& id : ids) push(std::move(id));
  }
  // Moves the list out, so this is the collector's last use.
  std::vector<Identifier> take() { return std::move(list_); }

 private:
  std::vector<Identifier> list_;
};

std::vector<Identifier> classify_pieces(std::string_view token,
                                        const std::optional<CivilDate>& reference) {
  std::vector<Identifier> out;
  size_t start = 0;
  while (true) {
    size_t hyphen = token.find('-', start);
    std::string_view piece =
        trim_token(token.substr(start, hyphen == std::string_view::npos ? hyphen : hyphen - start));
    if (!piece.empty())
      for (auto& id : classify_token_forms(piece, reference)) out.push_back(std::move(id));
    if (hyphen == std::string_view::npos) break;
    start = hyphen + 1;
  }
  return out;
}

std::vector<Identifier> repaired_readings(std::string_view token,
                                          const std::optional<CivilDate>& reference) {
  std::string repaired(token);
  for (char& c : repaired) {
    switch (c) {
      case 'I': case 'l': c = '1'; break;
      case 'O': case 'o': c = '0'; break;
      case 'S': case 's': c = '5'; break;
      case 'B': c = '8'; break;
      default: break;
    }
  }
  // Without a replacement the result would be the same as the reading that has already failed.
  if (repaired == token) return {};
  std::vector<Identifier> kept;
  for (auto& id : classify_token_forms(repaired, reference)) {
    // Only IPv4 addresses, IPv4 networks and dates survive a repair; a host name or MAC found in
    // the altered text is dropped, since the letters may have been meant as written.
    bool keep = id.kind == IdentifierKind::Ipv4 || id.kind == IdentifierKind::Date ||
                (id.kind == IdentifierKind::Cidr && id.family == AddressFamily::V4);
    if (!keep) continue;
    // The lowest rank lets a literal or derived reading of the same identifier replace this one in
    // the Collector, whichever comes first.
    id.confidence = kConfidenceRepaired;
    // The classifier saw the altered copy, so the input's own characters are put back.
    id.text = std::string(token);
    kept.push_back(std::move(id));
  }
  return kept;
}

void token_pass(std::string_view text, const std::optional<CivilDate>& reference,
                Collector& out) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    std::string_view token = trim_token(text.substr(start, i - start));
    if (token.empty()) continue;
    // A plain word (letters and '_' only) has no reading of any kind: every
    // kind needs a digit, a separator or hex pairs between separators.
    if (std::all_of(token.begin(), token.end(),
                    [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }))
      continue;
    auto found = classify_token_forms(token, reference);
    // The fallbacks run only while nothing has been found, so a token with a direct reading, such
    // as a hyphenated MAC or date, is never cut up. Repair comes last and needs at least one real
    // digit, which keeps words like "so-so" from turning into numbers.
    if (found.empty() && token.find('-') != std::string_view::npos)
      found = classify_pieces(token, reference);
    if (found.empty() && std::any_of(token.begin(), token.end(), is_digit))
      found = repaired_readings(token, reference);
    out.push_all(std::move(found));
  }
}

// Pairs a keyword with the word right after it, as in "port 443". Both vectors must run in
// parallel, one normalized form per word. The loop condition adds to the index instead of
// subtracting from the size, so an empty list does not wrap around.
void keyword_pass(const std::vector<Word>& words, const std::vector<std::string>& normalized,
                  Collector& out) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view key = normalized[i];
    bool port_key = key == "tcp" || key == "udp" || key == "port" || key == "ports" ||
                    key == "dport" || key == "sport";
    bool vlan_key = key == "vid" || key == "vlan" || key == "vlans" || key == "pvid";
    if (!port_key && !vlan_key) continue;
    std::string_view next = words[i + 1].text;
    // Takes the first run of digits in the next word and ignores what surrounds it, so "8080a"
    // gives 8080. A run out of range adds nothing.
    size_t first = 0;
    while (first < next.size() && !is_digit(next[first])) ++first;
    if (first == next.size()) continue;
    size_t last = first;
    while (last < next.size() && is_digit(next[last])) ++last;
    std::string_view run = next.substr(first, last - first);
    if (port_key) {
      if (auto port = port_number(run)) out.push(port_identifier(run, *port));
    } else if (auto vlan = vlan_number(run)) {
      out.push(plain(IdentifierKind::Vlan, run, std::to_string(*vlan)));
    }
  }
}

}  // namespace

// Tries the composite notations from the most specific to the plain token, as an address must be
// freed of its brackets or port before it can be parsed. The pieces and repair fallbacks come back
// through here, so they accept the same notations.
std::vector<Identifier> classify_token_forms(std::string_view token,
                                             const std::optional<CivilDate>& reference) {
  // [v6]:port
  if (!token.empty() && token.front() == '[') {
    size_t close = token.find(']', 1);
    if (close != std::string_view::npos) {
      std::string_view inside = token.substr(1, close - 1);
      if (auto v6 = colon_ipv6(inside, 2)) {
        std::vector<Identifier> out{
            address_identifier(IdentifierKind::Ipv6, inside, AddressFamily::V6, *v6)};
        std::string_view rest = token.substr(close + 1);
        // An invalid port after the bracket costs only the port; the address is still returned.
        if (rest.size() > 1 && rest.front() == ':')
          if (auto port = port_number(rest.substr(1))) out.push_back(port_identifier(rest, *port));
        return out;
      }
    }
  }
  if (token.find('/') != std::string_view::npos) {
    // The network reading goes first; "tcp/443" fails it for want of an address and then matches
    // as a port. If both fail, the whole token goes on to the rules below.
    if (auto network = classify_network(token); !network.empty()) return network;
    re2::StringPiece number;
    if (RE2::FullMatch(token, patterns().protocol_port, &number))
      if (auto port = port_number(std::string_view(number.data(), number.size())))
        return {port_identifier(token, *port)};
  }
  // Exactly one colon means a port suffix; IPv6 addresses and colon-separated MACs have more and
  // must not be split.
  if (std::count(token.begin(), token.end(), ':') == 1) {
    size_t colon = token.find(':');
    if (auto port = port_number(token.substr(colon + 1))) {
      std::string_view before = token.substr(0, colon);
      if (before.empty()) return {port_identifier(token, *port)};
      auto found = classify_token(before, reference);
      if (!found.empty()) {
        found.push_back(port_identifier(token.substr(colon), *port));
        return found;
      }
    }
  }
  return classify_token(token, reference);
}

std::vector<Identifier> extract_identifiers(std::string_view text,
                                            const std::optional<CivilDate>& reference) {
  Collector out;
  // Tokens go first, so at equal confidence their written form is kept over that of later passes,
  // and they are the first to fill the capped list.
  token_pass(text, reference, out);
  std::vector<Word> words = split_words(text);
  std::vector<std::string> normalized = normalize_words(words);
  keyword_pass(words, normalized, out);
  for (const auto& phrase : prose_date_candidates(words, normalized)) {
    // The phrase's begin and end are offsets into the text, so the identifier carries the original
    // wording of the date.
    std::string_view phrase_text = text.substr(phrase.begin, phrase.end - phrase.begin);
    out.push_all(build_date_identifiers(phrase_text, {phrase.reading}, reference));
  }
  out.push_all(find_spoken_ipv4(text, words, normalized));
  return out.take();
}

}  // namespace bm::search
