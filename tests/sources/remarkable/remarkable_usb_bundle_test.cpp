// The bundle a tablet fetch writes, from staged files: the entries packed in
// the given order the agreed way (their staged files then gone), the staging
// folder private and gone with its owner, and no bundle from a cancel while
// packing or from a staged file that vanished.
#include "sources/remarkable/remarkable_usb_bundle.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/fd_io.h"
#include "tests/sources/remarkable/bundle_entries.h"

namespace bm::ingest {
namespace {

using testing::bundle_entries;
using testing::BundleEntry;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stages each (name, bytes) as an entry of the bundle.
std::vector<BundleEntryFile> stage(BundleStaging& staging,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<BundleEntryFile> entries;
  for (const auto& [name, bytes] : files) {
    auto file = staging.new_file();
    EXPECT_TRUE(file) << file.error().message();
    if (!file) continue;
    EXPECT_TRUE(write_all(file->fd.get(), bytes));
    entries.push_back({name, file->path});
  }
  return entries;
}

TEST(BundleStaging, PacksTheStagedFilesInOrderAndLeavesNothingBehind) {
  std::string strokes;
  for (int i = 0; i < 3 << 20; ++i) strokes += static_cast<char>(i * 7 % 251);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"d.metadata", R"({"type":"DocumentType"})"}, {"d.content", R"({"fileType":"pdf"})"},
      {"d/p1.rm", strokes},                         {"d/empty.rm", ""},
      {"d/grüße.rm", "x"},                          {"d.pdf", "%PDF-1.4"},
  };
  std::filesystem::path dir;
  {
    auto staging = BundleStaging::create();
    ASSERT_TRUE(staging) << staging.error().message();
    dir = staging->dir();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<BundleEntryFile> entries = stage(*staging, files);
    auto bundle = staging->write_bundle(entries);
    ASSERT_TRUE(bundle) << bundle.error().message();
    std::vector<BundleEntry> expected;
    for (const auto& [name, bytes] : files) expected.push_back({name, bytes, true});
    EXPECT_EQ(bundle_entries(read_file(*bundle)), expected);
    for (const auto& e : entries) EXPECT_FALSE(std::filesystem::exists(e.path)) << "packed, so no longer staged";
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(BundleStaging, ACancelOrAVanishedFileBuildsNoBundle) {
  auto staging = BundleStaging::create();
  ASSERT_TRUE(staging) << staging.error().message();
  std::vector<BundleEntryFile> entries = stage(*staging, {{"d/p1.rm", std::string(1u << 20, 'p')}});
  const std::atomic<bool> cancel{true};
  auto cancelled = staging->write_bundle(entries, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled)) << cancelled.error().message();

  entries.push_back({"d/p2.rm", staging->dir() / "vanished"});
  auto missing = staging->write_bundle(entries);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("could not build the .rmdoc bundle: "))
      << missing.error().message();
  // Only the staged page is left: no bundle, and none of the writer's own
  // temporary files.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(staging->dir())) {
    EXPECT_EQ(e.path(), entries[0].path);
    ++left;
  }
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace bm::ingest
