// The one rule for names and addresses that are this machine.
#include "net/loopback_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/utf8.h"

namespace bm::net {

namespace {

std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

bool is_loopback_name(std::string_view host) {
  const std::string name = ascii_lower(without_trailing_dots(host));
  return name == "localhost" || name.ends_with(".localhost");
}

bool is_loopback_ipv4(uint32_t address) { return (address >> 24) == 127; }

std::optional<std::string> loopback_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    inner = inner.substr(0, inner.find('%'));  // the zone names an interface, not another host
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
    const auto* b = a.s6_addr;
    const bool ten_zero = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
    const bool one = ten_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    const bool mapped = ten_zero && b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
    if (!one && !mapped) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  // inet_aton takes the classic shorthand forms but also anything after a
  // blank; a host is only digits, hex letters, "x" and dots.
  const std::string_view digits = without_trailing_dots(host);
  if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string_view::npos)
    return std::nullopt;
  in_addr a{};
  if (inet_aton(std::string(digits).c_str(), &a) == 0 || !is_loopback_ipv4(ntohl(a.s_addr))) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace bm::net
