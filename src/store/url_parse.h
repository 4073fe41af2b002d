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

// How parse_url divides an address once its tabs and line breaks are taken
// out: the scheme, and where the authority (the username and password, the
// host and port) runs. Text after the authority is left unread, so an address
// may be followed by anything. Shared with readers that look for addresses
// inside other text, so the two never disagree on where a password is.
struct UrlSplit {
  std::string scheme;  // lower case
  bool special = false;
  bool has_authority = false;
  size_t authority_begin = 0;  // offsets into the input
  size_t authority_end = 0;    // at its path, query, fragment or the end
  // The authority's last "@", which ends the username and password.
  std::optional<size_t> at;
};

// True for the schemes the URL standard reads specially (http, https, ws,
// wss, ftp, file): slashes or backslashes of any number lead to the host.
bool special_scheme(std::string_view lower_scheme);

// None when the input does not start with a scheme and its colon.
std::optional<UrlSplit> split_url(std::string_view input);

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; none when the standard's parser returns failure.
std::optional<ParsedUrl> parse_url(std::string_view input);

// Domain to ASCII as the URL standard asks of UTS #46 (non-transitional,
// hyphen and DNS-length checks off); none on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace bm::store
