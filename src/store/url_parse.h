// The part of the WHATWG URL parser that checking a model server's address
// needs: scheme, credentials, the host (domain names to ASCII by UTS #46,
// IPv4 in every shorthand form, bracketed IPv6), the port with scheme
// defaults dropped, and whether a query or fragment is present. Paths are not
// normalised; callers keep the text they were given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm::store {

struct UrlHost {
  enum class Kind { None, Empty, Domain, Ipv4, Ipv6, Opaque };
  Kind kind = Kind::None;
  std::string name;  // the ASCII domain, or the opaque host's text
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};

  // As the URL standard writes it: IPv6 compressed and in brackets.
  std::string serialize() const;
};

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  UrlHost host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  bool has_query = false;        // a "?" after the host, even with nothing after it
  bool has_fragment = false;

  bool special() const;
};

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; none when the standard's parser returns failure.
std::optional<ParsedUrl> parse_url(std::string_view input);

// Domain to ASCII as the URL standard asks of UTS #46 (non-transitional,
// hyphen and DNS-length checks off); none on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace bm::store
