// Invariants of the URL reader and the model-server address check on any input.
#include <fmt/format.h>

#include <string_view>

#include "fuzz_checks.h"
#include "store/endpoints.h"
#include "store/url_parse.h"

namespace bm::fuzz {

namespace {

// Runs one input through the URL reader and then through the address check, stopping at the first
// broken rule. A refused input breaks no rule: if parse_url refuses the text, classify still gets
// it. Accepted results are written out and read again, and the second reading must agree with the
// first.
bool printable_ascii(std::string_view s) {
  // Bytes 0x21 to 0x7e pass, so a space is refused too. An empty text passes.
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

std::optional<std::string> check_url(std::string_view text) {
  auto url = store::parse_url(text);
  if (!url) return std::nullopt;
  const store::UrlHost& host = url->host;
  if (host.kind == store::UrlHost::Kind::Domain) {
    if (!printable_ascii(host.name)) return "domain is not ASCII: " + host.name;
    // The parsed name is already in ASCII form, so converting it again must change nothing.
    auto again = store::domain_to_ascii(host.name);
    if (!again || *again != host.name) return "domain to ASCII is not idempotent: " + host.name;
  }
  if (host.kind == store::UrlHost::Kind::Domain || host.kind == store::UrlHost::Kind::Ipv4 ||
      host.kind == store::UrlHost::Kind::Ipv6) {
    std::string serial = host.serialize();
    std::string rebuilt = fmt::format("{}://{}{}/", url->scheme, serial,
                                      url->port ? fmt::format(":{}", *url->port) : std::string());
    auto back = store::parse_url(rebuilt);
    if (!back) return "serialised host does not read back: " + rebuilt;
    // The ports are compared as optionals, so a missing port must also stay missing.
    if (back->host.kind != host.kind || back->host.serialize() != serial || back->port != url->port)
      return "serialised host reads back differently: " + rebuilt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_address(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto problem = check_url(text)) return problem;

  auto address = store::endpoints::classify(text);
  if (!address) {
    // Every refusal must be of kind Msg, whatever the input was.
    if (address.error().kind() != ErrorKind::Msg) return "refusal is not a sentence";
    return std::nullopt;
  }
  if (!printable_ascii(address->authority)) return "authority is not ASCII: " + address->authority;
  if (!address->origin.ends_with("://" + address->authority)) return "origin does not end in the authority";
  if (!address->origin.starts_with("http://") && !address->origin.starts_with("https://"))
    return "origin scheme is not http(s): " + address->origin;
  if (!address->connect_url.starts_with(address->origin)) return "connect_url does not start with the origin";
  // The empty test comes first because back() on an empty string is undefined.
  if (address->base_url.empty() || address->base_url.back() == '/') return "base_url keeps a trailing slash";

  auto connect = store::endpoints::classify(address->connect_url);
  if (!connect) return "connect_url refused: " + address->connect_url + ": " + connect.error().message();
  // Only the authority and klass must match on the second reading; origin and base_url are not
  // compared.
  if (connect->authority != address->authority || connect->klass != address->klass)
    return "connect_url reads differently: " + address->connect_url;
  return std::nullopt;
}

}  // namespace bm::fuzz
