// IPv4/IPv6 parsing (inet_pton for IPv6) and canonical formatting.
#include "search/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace bm::search {

// Converts IPv4 and IPv6 addresses between text and numbers, and works out the two ends of a
// network block. An IPv4 address is a 32-bit integer with its first group in the top byte; an IPv6
// address is 16 bytes, most significant first. ipv4_mapped turns the first form into the second,
// so network_first and network_last serve both: an IPv4 /24 is prefix 120 there. The parsers
// answer nullopt for malformed text, and no state is kept between calls.
std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t value = 0;
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    uint32_t group = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (++digits > 3) return std::nullopt;
      group = group * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    if (digits == 0 || group > 255) return std::nullopt;
    value = (value << 8) | group;
    if (++groups == 4) return i == text.size() ? std::optional<uint32_t>(value) : std::nullopt;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<Address16> parse_ipv6(std::string_view text) {
  // The longest valid form is eight full groups with an IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton reads up to a terminator, which a string_view need not have; 45 characters and the
  // terminator just fill these 46 bytes.
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address16 out{};
  if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

std::string format_ipv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string format_ipv6(const Address16& a) {
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  // Ten leading zero bytes are not enough: ::1 has them too, and must take the general path below.
  if (mapped && a[10] == 0xFF && a[11] == 0xFF)
    return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);

  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so the first of two equal runs wins: 1:0:0:2:0:0:3:4 is written
    // 1::2:0:0:3:4.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment passes the last group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

Address16 ipv4_mapped(uint32_t address) {
  Address16 out{};
  out[10] = 0xFF;
  out[11] = 0xFF;
  out[12] = static_cast<uint8_t>(address >> 24);
  out[13] = static_cast<uint8_t>(address >> 16);
  out[14] = static_cast<uint8_t>(address >> 8);
  out[15] = static_cast<uint8_t>(address);
  return out;
}

namespace {

Address16 with_host_bits(const Address16& address, unsigned prefix_bits, bool set) {
  Address16 out = address;
  for (unsigned byte = 0; byte < 16; ++byte) {
    unsigned first_bit = byte * 8;
    if (first_bit + 8 <= prefix_bits) continue;
    // With prefix_bits 20, bytes 0 and 1 are skipped, byte 2 keeps its top 4 bits (host mask 0x0F)
    // and the later bytes keep none (0xFF).
    unsigned keep = prefix_bits > first_bit ? prefix_bits - first_bit : 0;
    uint8_t host_mask = static_cast<uint8_t>(0xFFu >> keep);
    out[byte] = set ? (out[byte] | host_mask) : (out[byte] & static_cast<uint8_t>(~host_mask));
  }
  return out;
}

}  // namespace

Address16 network_first(const Address16& address, unsigned prefix_bits) {
  return with_host_bits(address, prefix_bits, false);
}
Address16 network_last(const Address16& address, unsigned prefix_bits) {
  return with_host_bits(address, prefix_bits, true);
}

}  // namespace bm::search
