#include "core/ids.h"

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace bm {
namespace {

TEST(Ids, UuidV4FormAndUniqueness) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, Sha256KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update(std::string_view("a"));
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));

  std::string path = ::testing::TempDir() + "/sha_input";
  std::string big(200'000, 'x');
  std::ofstream(path, std::ios::binary) << big;
  EXPECT_EQ(sha256_file_hex(path).value(), sha256_hex(big));
  auto missing = sha256_file_hex(path + ".missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
}

TEST(Clock, OffsetSplitKeepsSignAndBounds) {
  EXPECT_EQ(utc_offset_from_seconds(19800), (UtcOffset{5, 30, 0}));
  EXPECT_EQ(utc_offset_from_seconds(-12600), (UtcOffset{-3, -30, 0}));
  EXPECT_EQ(utc_offset_from_seconds(-93599), (UtcOffset{-25, -59, -59}));
  EXPECT_EQ(utc_offset_from_seconds(93600), UtcOffset{});
  EXPECT_EQ(utc_offset_from_seconds(-1L << 40), UtcOffset{});
  EXPECT_EQ(local_utc_offset(), local_utc_offset());
  EXPECT_GT(unix_millis_now(), 1'700'000'000'000);
}

}  // namespace
}  // namespace bm
