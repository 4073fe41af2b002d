// Identifiers in text: every kind, OCR repair, spoken addresses, keyword pairs,
// de-duplication and the cap.
#include "search/identifiers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/ip_address.h"

namespace bm::search {
namespace {

// "kind norm [text]" with " c1"/" c2" for derived and repaired readings.
std::vector<std::string> describe(std::string_view text, std::optional<CivilDate> ref = {}) {
  std::vector<std::string> out;
  // Strings are pushed in the order the extractor returns its results, so the expected lists below
  // check order as well as content.
  for (const auto& id : extract_identifiers(text, ref)) {
    std::string s = fmt::format("{} {} [{}]", to_text(id.kind), id.norm, id.text);
    // Zero confidence prints no suffix, so an expected string without one also asserts that the
    // reading is literal.
    if (id.confidence) s += fmt::format(" c{}", id.confidence);
    out.push_back(s);
  }
  return out;
}

// One input text with the descriptions it must give, in order; an empty list means nothing may be
// extracted.
struct Case {
  std::string text;
  std::vector<std::string> expected;
};

void run_cases(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed text
  // tells which one failed. No reference date is passed here.
  for (const auto& c : cases) EXPECT_EQ(describe(c.text), c.expected) << c.text;
}

TEST(Identifiers, AddressesNetworksAndPorts) {
  run_cases({
      {"192.0.2.17", {"ipv4 192.0.2.17 [192.0.2.17]"}},
      {"192.000.002.017", {"ipv4 192.0.2.17 [192.000.002.017]"}},
      {"192.0.2.256", {}},
      {"192.0.2.0/24", {"cidr 192.0.2.0/24 [192.0.2.0/24]"}},
      {"192.0.2.17/24", {"cidr 192.0.2.0/24 [192.0.2.17/24]", "ipv4 192.0.2.17 [192.0.2.17/24]"}},
      {"10.1.2.3/008", {"cidr 10.0.0.0/8 [10.1.2.3/008]", "ipv4 10.1.2.3 [10.1.2.3/008]"}},
      {"192.0.2.17/33", {}},
      {"2001:DB8:0:0:0:0:0:1", {"ipv6 2001:db8::1 [2001:DB8:0:0:0:0:0:1]"}},
      {"2001:db8:0:0:1:0:0:1", {"ipv6 2001:db8::1:0:0:1 [2001:db8:0:0:1:0:0:1]"}},
      {"2001:db8:0:1:1:1:1:1", {"ipv6 2001:db8:0:1:1:1:1:1 [2001:db8:0:1:1:1:1:1]"}},
      {"::FFFF:192.0.2.1", {"ipv6 ::ffff:192.0.2.1 [::FFFF:192.0.2.1]"}},
      {"2001:db8::/32", {"cidr 2001:db8::/32 [2001:db8::/32]"}},
      {"2001:db8::1/129", {}},
      {"[2001:db8::1]:8443", {"ipv6 2001:db8::1 [2001:db8::1]", "port 8443 [:8443]"}},
      {"[2001:db8::1]:0", {"ipv6 2001:db8::1 [2001:db8::1]"}},
      {"192.0.2.1:8080", {"ipv4 192.0.2.1 [192.0.2.1]", "port 8080 [:8080]"}},
      {"notes.example.com:443", {"host notes.example.com [notes.example.com]", "port 443 [:443]"}},
      {"listening on :8080", {"port 8080 [:8080]"}},
      {"192.0.2.1:65536", {}},
      {"at 10:30 sharp", {}},
      {"Connect to 192.0.2.5.", {"ipv4 192.0.2.5 [192.0.2.5]"}},
      {"tcp/443", {"port 443 [tcp/443]"}},
      {"UDP/53", {"port 53 [UDP/53]"}},
      {"tcp/0", {}},
      {"open port 0443 now", {"port 443 [0443]"}},
      {"ports 22,80", {"port 22 [22]"}},
      {"sport 65535 dport 65536", {"port 65535 [65535]"}},
      {"192.0.2.1-192.0.2.9", {"ipv4 192.0.2.1 [192.0.2.1]", "ipv4 192.0.2.9 [192.0.2.9]"}},
  });
}

// A VLAN number joined to its keyword quotes the whole token, one after a space quotes only the
// number. Host names are lowercased in the norm, and a repeat in other case keeps the first text.
// The 64-letter label fails because a DNS label holds at most 63.
TEST(Identifiers, MacVlanAndHostNames) {
  run_cases({
      {"00-1A-2B-3C-4D-5E", {"mac 00:1a:2b:3c:4d:5e [00-1A-2B-3C-4D-5E]"}},
      {"001a.2b3c.4d5e", {"mac 00:1a:2b:3c:4d:5e [001a.2b3c.4d5e]"}},
      {"00:1A:2B:3C:4D:5E", {"mac 00:1a:2b:3c:4d:5e [00:1A:2B:3C:4D:5E]"}},
      {"00:1A:2B:3C:4D", {}},
      {"ab-CD-ef-AB-cd-EF", {"mac ab:cd:ef:ab:cd:ef [ab-CD-ef-AB-cd-EF]"}},
      {"VLAN20", {"vlan 20 [VLAN20]"}},
      {"vlan_20", {"vlan 20 [vlan_20]"}},
      {"vlans-20", {"vlan 20 [vlans-20]"}},
      {"vlan 20", {"vlan 20 [20]"}},
      {"VID 20", {"vlan 20 [20]"}},
      {"vlan 4095", {}},
      {"vlan4095", {}},
      {"notes.example.com", {"host notes.example.com [notes.example.com]"}},
      {"Visit Notes.Example.COM.", {"host notes.example.com [Notes.Example.COM]"}},
      {"report.pdf and v1.2", {}},
      {"a.example.com then A.EXAMPLE.com", {"host a.example.com [a.example.com]"}},
      {"bad..example.com", {}},
      {"x_1.my-host.example", {"host x_1.my-host.example [x_1.my-host.example]"}},
      // no whole-token reading: the hyphen pieces are read one by one
      {"bad_-.example.com", {"host example.com [example.com]"}},
      {std::string(64, 'a').append(".com"), {}},
  });
}

TEST(Identifiers, DatesInTokensAndWords) {
  // 5/6/26 is ambiguous, so both readings are expected, month first and then day first. "January
  // 28" has no year; the reference date is passed so that it resolves to 2026.
  auto ids = describe("Met 2026-09-03 and 5/6/26, then January 28", CivilDate{2026, 2, 1});
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "date 2026-09-03 [2026-09-03]",
                     "date 2026-05-06 [5/6/26]",
                     "date 2026-06-05 [5/6/26]",
                     "date 2026-01-28 [January 28]",
                 }));
}

// The norm holds the repaired form while the text stays as written: l is read as 1 and O as 0, so
// l92.O.2.l becomes 192.0.2.1.
TEST(Identifiers, OcrRepair) {
  run_cases({
      {"l92.O.2.l", {"ipv4 192.0.2.1 [l92.O.2.l] c2"}},
      {"l92.O.2.O/24", {"cidr 192.0.2.0/24 [l92.O.2.O/24] c2"}},
      {"2O26-O9-O3", {"date 2026-09-03 [2O26-O9-O3] c2"}},
      // no digit: never repaired
      {"lOl.lOl.lOl.lOl", {}},
      // a repaired MAC is not kept (B becomes 8 here)
      {"0O-1A-2B-3C-4D-5E", {}},
  });
}

// Number words add up to one octet (100 + 90 + 2 = 192), and "dot", "point" and "." all separate.
// Exactly four octets are needed: five in a row give nothing, not the first four. A bare "hundred"
// is no octet, so that reading starts at "one".
TEST(Identifiers, SpokenAddresses) {
  run_cases({
      {"the box is at one hundred ninety two dot zero dot two dot seventeen ok",
       {"ipv4 192.0.2.17 [one hundred ninety two dot zero dot two dot seventeen] c1"}},
      {"ten point 0 point twenty five . 1", {"ipv4 10.0.25.1 [ten point 0 point twenty five . 1] c1"}},
      {"one hundred ninety two dot zero dot two", {}},
      {"three hundred dot one dot two dot three", {}},
      {"hundred dot one dot two dot three dot four", {"ipv4 1.2.3.4 [one dot two dot three dot four] c1"}},
      {"one dot two dot three dot four dot five", {}},
  });
}

// In the second case the address stays ahead of the host name although its literal form comes
// after it: the better reading replaces the entry, text included, without moving it.
TEST(Identifiers, DeduplicationKeepsTheLowestConfidenceInPlace) {
  // Literal and spoken forms of one address: stored once, literal.
  EXPECT_EQ(describe("192.0.2.17 or one hundred ninety two dot zero dot two dot seventeen"),
            (std::vector<std::string>{"ipv4 192.0.2.17 [192.0.2.17]"}));
  // A repaired reading first, then the literal one: the literal one takes its place.
  EXPECT_EQ(describe("l92.O.2.l host.example.com 192.0.2.1"),
            (std::vector<std::string>{"ipv4 192.0.2.1 [192.0.2.1]",
                                      "host host.example.com [host.example.com]"}));
}

TEST(Identifiers, CapAtOneHundredTwentyEight) {
  std::string text;
  // All 200 addresses differ, so de-duplication cannot shrink the list and only the cap can.
  for (int i = 0; i < 200; ++i) text += fmt::format("10.0.{}.{} ", i / 100, i % 100);
  auto ids = extract_identifiers(text, std::nullopt);
  ASSERT_EQ(ids.size(), kMaxIdentifiersPerText);
  EXPECT_EQ(ids.front().norm, "10.0.0.0");
  // The cap keeps the earliest finds: the 128th address has i = 127, and 127 / 100 = 1 with 127 %
  // 100 = 27.
  EXPECT_EQ(ids.back().norm, "10.0.1.27");
}

TEST(Identifiers, AddressRangesAreBigEndianSixteenBytes) {
  auto v4 = extract_identifiers("192.0.2.17", std::nullopt);
  ASSERT_EQ(v4.size(), 1u);
  // An IPv4 address is held in its IPv6-mapped form: ten zero bytes, two of 0xFF, then the four
  // octets. A single address has equal low and high ends.
  Address16 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 17};
  EXPECT_EQ(v4[0].family, AddressFamily::V4);
  EXPECT_EQ(v4[0].addr_lo, mapped);
  EXPECT_EQ(v4[0].addr_hi, mapped);

  auto net = extract_identifiers("192.0.2.0/24", std::nullopt);
  ASSERT_EQ(net.size(), 1u);
  Address16 last = mapped;
  // A /24 leaves only the last octet free, so the ends differ in byte 15 alone: 0 and 255.
  last[15] = 255;
  mapped[15] = 0;
  EXPECT_EQ(net[0].addr_lo, mapped);
  EXPECT_EQ(net[0].addr_hi, last);

  auto v6 = extract_identifiers("2001:db8::/32", std::nullopt);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(format_ipv6(*v6[0].addr_lo), "2001:db8::");
  // The /32 fixes the first two groups; the other 96 bits are all zeros at the low end and all
  // ones at the high end.
  EXPECT_EQ(format_ipv6(*v6[0].addr_hi), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(v6[0].family, AddressFamily::V6);

  auto mac = extract_identifiers("00:1a:2b:3c:4d:5e", std::nullopt);
  ASSERT_EQ(mac.size(), 1u);
  // A MAC is no IP address, so its family and range stay empty.
  EXPECT_FALSE(mac[0].family);
  EXPECT_FALSE(mac[0].addr_lo);
}

TEST(Identifiers, JunkYieldsNothing) {
  // Near misses of many kinds: three octets, octets over 255, a space inside the brackets,
  // keywords without a number. The spaces after \x80 and \x02 also end those escapes, which would
  // otherwise take in any hex digits that follow.
  std::string junk = "\xff\xfe\x80 ::: ... /// [[]] -_-_ \x01\x02 1.2.3 999.999.999.999 "
                     "[::1 ]:80 vlan vlan_ tcp/ port: a:b:c:d 0x1f ::::::::::";
  EXPECT_EQ(describe(junk), (std::vector<std::string>{}));
  EXPECT_TRUE(extract_identifiers("", std::nullopt).empty());
}

}  // namespace
}  // namespace bm::search
