/*
 * Checks random ids, SHA-256 digests and the clock helpers against known values. The zone offset
 * and the seccomp filter both last for a whole process, so the tests that touch them run as
 * threadsafe-style death tests. Each such child starts the test program anew and is judged by its
 * exit status and its stderr text.
 */
#include "core/ids.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"

namespace bm {
namespace {

TEST(Ids, UuidV4FormAndUniqueness) {
  // The 4 is the UUID version; the fourth group opens with 8, 9, a or b because the variant fixes
  // its top two bits at 10.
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
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is hashed.
  std::ofstream(path, std::ios::binary) << big;
  EXPECT_EQ(sha256_file_hex(path).value(), sha256_hex(big));
  auto missing = sha256_file_hex(path + ".missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
}

TEST(Clock, OffsetSplitKeepsSignAndBounds) {
  EXPECT_EQ(utc_offset_from_seconds(19800), (UtcOffset{5, 30, 0}));
  // Each part carries the sign: -12600 is -(3 * 3600 + 30 * 60). The next case, 25:59:59, is still
  // split, while 26 hours gives a zero offset.
  EXPECT_EQ(utc_offset_from_seconds(-12600), (UtcOffset{-3, -30, 0}));
  EXPECT_EQ(utc_offset_from_seconds(-93599), (UtcOffset{-25, -59, -59}));
  EXPECT_EQ(utc_offset_from_seconds(93600), UtcOffset{});
  EXPECT_EQ(utc_offset_from_seconds(-1L << 40), UtcOffset{});
  EXPECT_GT(unix_millis_now(), 1'700'000'000'000);
}

// The offset is read once per process, so each zone is read in a fresh child
// started with that TZ.
TEST(Clock, LocalOffsetFollowsTheZoneOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // POSIX TZ text counts hours west of Greenwich, so IST-5:30 lies east: 5 * 3600 + 30 * 60 =
  // 19800.
  const struct {
    const char* tz;
    int seconds;
  } cases[] = {{"UTC0", 0},
               {"IST-5:30", 19800},
               {"NST+3:30", -12600},
               {"LMT-0:17:30", 1050},
               {"EST+5", -18000}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("TZ", c.tz, 1);
          std::fprintf(stderr, "offset=%d;", local_utc_offset().total_seconds());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), fmt::format("offset={};", c.seconds))
        << c.tz;
  }
}

// Lets this process open no file and draw nothing from getrandom, so neither
// OpenSSL nor the kernel can hand out random bytes.
void deny_random_sources() {
  // Each jump runs on into its return when the call number matches and skips it otherwise. ENOSYS
  // looks like a kernel without getrandom; a fallback to opening a device file then meets EACCES.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#ifdef SYS_open
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  // An unprivileged process may install a filter only after no_new_privs is set. The filter cannot
  // be taken off again, so call this in a child only.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::perror("seccomp");
    std::exit(3);
  }
}

TEST(Ids, UuidStopsTheProcessWhenNoRandomSourceAnswers) {
  // A fresh process, so OpenSSL has not been seeded before the sources go.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto without_random = [] {
    deny_random_sources();
    std::array<uint8_t, 8> bytes{};
    if (random_bytes(bytes)) std::exit(4);  // must fail, not die
    uuid_v4();
  };
  // Any nonzero exit counts as death, so the message is what tells the wanted end from exits 3 and
  // 4.
  EXPECT_DEATH(without_random(), "no random source answered");
}

}  // namespace
}  // namespace bm
