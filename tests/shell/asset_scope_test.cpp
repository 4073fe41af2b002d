// The asset scope over real files: what lies under the root is served, every
// way out of it is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/shell/desktop_session.h"
#include "shell/asset_scope.h"

namespace bm::shell {
namespace {

namespace fs = std::filesystem;

// Builds a small folder tree on disk and checks which request paths the asset scope opens beneath
// its allowed root. Each fixture test gets its own tree with the root already allowed, and the
// tree is deleted afterwards. Request paths arrive percent-encoded, so the scope has to judge the
// decoded path. The last test needs no tree and checks the URL encoder against the decoder.
class AssetScopeTest : public ::testing::Test {
 protected:
  // The root must exist before allow() is called, since allow() fails for a missing folder. The
  // links sit inside the root, so a check of the path text alone would pass them.
  void SetUp() override {
    base_ = testing::make_temp_dir("bm-assets");
    media_ = base_ / "media";
    fs::create_directories(media_ / "ab");
    fs::create_directories(base_ / "media2");
    std::ofstream(media_ / "ab" / "page one.png") << "png";
    std::ofstream(base_ / "secret.txt") << "secret";
    std::ofstream(base_ / "media2" / "x.txt") << "sibling";
    fs::create_symlink(base_ / "secret.txt", media_ / "link-out");
    fs::create_symlink(media_ / "ab" / "page one.png", media_ / "link-in");
    fs::create_symlink(base_, media_ / "dir-out");
    ASSERT_EQ(::mkfifo((media_ / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(scope_.allow(media_));
  }
  // remove_all deletes a link instead of following it, so dir-out, which points back at base_,
  // causes no loop.
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, media_;
  AssetScope scope_;
};

TEST_F(AssetScopeTest, ServesUnderTheRootAndRefusesEveryEscape) {
  enum class Want { Served, Refused, Missing };
  const std::string m = media_.string();
  struct Case {
    std::string path;
    Want want;
  };
  // Encoded separators count as real ones: m + "%2f..%2fsecret.txt" decodes to m/../secret.txt,
  // which is base_/secret.txt.
  const Case cases[] = {
      {m + "/ab/page%20one.png", Want::Served},
      {m + "/link-in", Want::Served},  // a link that stays inside
      {m + "/ab/../ab/page%20one.png", Want::Served},
      {base_.string() + "/secret.txt", Want::Refused},
      {m + "/../secret.txt", Want::Refused},
      {m + "/%2e%2e/secret.txt", Want::Refused},
      {m + "%2f..%2fsecret.txt", Want::Refused},
      {m + "/link-out", Want::Refused},
      {m + "/dir-out/secret.txt", Want::Refused},
      {base_.string() + "/media2/x.txt", Want::Refused},  // shares the root's prefix
      {m + "/ab", Want::Missing},                          // a folder is no file
      {m + "/pipe", Want::Missing},                        // nor is a FIFO, and it never blocks
      {m + "/nothing.png", Want::Missing},
      {"relative/path.png", Want::Refused},
      {m + "/ab/page%00one.png", Want::Refused},
      {m + "/ab/bad%zz", Want::Refused},
  };
  for (const auto& c : cases) {
    auto got = scope_.open(c.path);
    switch (c.want) {
      case Want::Served: {
        ASSERT_TRUE(got) << c.path << ": " << got.error().message();
        EXPECT_EQ(got->path, fs::canonical(media_ / "ab" / "page one.png")) << c.path;
        EXPECT_EQ(got->size, 3u);
        char bytes[8] = {};
        EXPECT_EQ(::read(got->fd.get(), bytes, sizeof bytes), 3) << c.path;
        EXPECT_EQ(std::string(bytes), "png");
        break;
      }
      // A refusal must not look like NotFound: relative/path.png is turned down for its form, not
      // reported as absent.
      case Want::Refused:
        ASSERT_FALSE(got) << c.path;
        EXPECT_FALSE(got.error().is(ErrorKind::NotFound)) << c.path << ": " << got.error().message();
        break;
      case Want::Missing:
        ASSERT_FALSE(got) << c.path;
        EXPECT_TRUE(got.error().is(ErrorKind::NotFound)) << c.path << ": " << got.error().message();
        break;
    }
  }
}

// The fixture's own scope serves this same path, so the failure comes from the missing root and
// not from a missing file.
TEST_F(AssetScopeTest, NothingIsServedBeforeARootIsAllowed) {
  AssetScope empty;
  EXPECT_FALSE(empty.open(media_.string() + "/ab/page%20one.png"));
  EXPECT_FALSE(empty.allow(base_ / "no-such-folder"));
}

// Slashes stay as separators, while the space becomes %20 and # becomes %23; a bare # would start
// the URL's fragment and cut the name short.
TEST(AssetUrlTest, EncodesThePathTheSchemeDecodes) {
  EXPECT_EQ(asset_url("/data/media/ab/page one#1.png"), "asset://localhost/data/media/ab/page%20one%231.png");
  EXPECT_EQ(percent_decode("/data/media/ab/page%20one%231.png"), "/data/media/ab/page one#1.png");
}

}  // namespace
}  // namespace bm::shell
