/*
 * Checks a store that files media under the hash of its content: bytes, an open descriptor or a
 * reader go in, and the path, hash and size come out. Each case works in its own temporary folder
 * and compares the results with what is on disk. The tests leave creating the media folder to the
 * store, so its absence can show that a refused name touched nothing. Besides plain storing, the
 * cases cover renewed file times, streams that break off, parallel writers, name checks and the
 * reading side.
 */
#include "store/media_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "core/ids.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// Every file below `dir`, relative, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
  // A missing folder sets ec and gives an empty list instead of throwing, so "no files" and "no
  // folder" look the same to callers. Every regular file counts, whatever its name, so a leftover
  // temporary would show up in the size checks.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MediaStore, SameBytesTwiceIsOneFile) {
  TempDir tmp;
  fs::path media = tmp / "media";
  const std::string content = "RIFF....WAVEfmt fake audio";
  const std::string sha = sha256_hex(content);

  auto first = store_media_bytes(media, content, "wav");
  ASSERT_TRUE(first) << first.error().message();
  auto second = store_media_bytes(media, content, "wav");
  ASSERT_TRUE(second) << second.error().message();
  // The two results differ in placed_ms, as the next checks show, so this comparison holds only
  // while equality leaves that field out.
  EXPECT_EQ(*first, *second);
  // Only the first wrote it.
  EXPECT_TRUE(first->placed_ms);
  EXPECT_FALSE(second->placed_ms);
  EXPECT_EQ(first->sha, sha);
  EXPECT_EQ(first->byte_size, content.size());
  // The first two hex digits of the hash name the subfolder, and the full hash names the file.
  EXPECT_EQ(first->path, media / sha.substr(0, 2) / (sha + ".wav"));
  EXPECT_EQ(files_under(media), std::vector<std::string>{sha.substr(0, 2) + "/" + sha + ".wav"});
  EXPECT_EQ(read_file(first->path), content);
  // Only the owner may enter or list the subfolder.
  EXPECT_EQ(file_mode(media / sha.substr(0, 2)), 0700);
  EXPECT_EQ(*read_media(media, sha, "wav"), bytes_of(content));

  // The stream path lands on the same file and leaves no temporary behind.
  fs::path src = tmp / "input.wav";
  // The unnamed stream closes at the end of this statement, so the content is on file before open
  // runs below.
  std::ofstream(src, std::ios::binary) << content;
  auto streamed = store_media_stream(media, UniqueFd(::open(src.c_str(), O_RDONLY)), "wav");
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(*streamed, *first);
  EXPECT_EQ(files_under(media).size(), 1u);

  // Empty content is a zero-byte file named by the hash of nothing.
  auto empty = store_media_bytes(media, std::string_view(), "txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sha, sha256_hex(""));
  EXPECT_EQ(empty->byte_size, 0u);
  EXPECT_EQ(fs::file_size(empty->path), 0u);
}

// A file found already stored is about to gain a reference, so both ways in
// renew its time (the removal of unreferenced files leaves young ones alone)
// without writing it again.
TEST(MediaStore, StoringFoundContentRenewsTheFileTime) {
  TempDir tmp;
  fs::path media = tmp / "media";
  auto first = store_media_bytes(media, std::string_view("kept bytes"), "m4a");
  ASSERT_TRUE(first);
  // Sets both times to 1,000,000 seconds after the epoch, in January 1970, so a renewal shows as a
  // later time without any sleeping.
  auto age = [&] {
    struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, first->path.c_str(), old, 0), 0);
  };
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The same inode afterwards shows that the file was touched in place; a new file renamed over it
  // would carry another number.
  const auto inode = st.st_ino;

  age();
  ASSERT_TRUE(store_media_bytes(media, std::string_view("kept bytes"), "m4a"));
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1'000'000);
  EXPECT_EQ(st.st_ino, inode);

  // The store above has already renewed the time, so the file must be aged again before the stream
  // path can prove anything.
  age();
  fs::path src = tmp / "in.m4a";
  std::ofstream(src, std::ios::binary) << "kept bytes";
  ASSERT_TRUE(store_media_stream(media, UniqueFd(::open(src.c_str(), O_RDONLY)), "m4a"));
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1'000'000);
  EXPECT_EQ(st.st_ino, inode);
}

TEST(MediaStore, StreamIsHashedWhileCopied) {
  TempDir tmp;
  // A few pieces and a partial one, from a reader that hands out odd sizes.
  std::string content;
  for (int i = 0; content.size() < 3 * (1 << 20) + 12345; ++i) content += fmt::format("{} ", i * 7919);
  size_t at = 0;
  // A reader fills at most buf.size() bytes and returns how many it wrote; 0 ends the stream. This
  // one gives up to 700,001 bytes per call, less when the buffer or the remainder is smaller, and
  // returns 0 once at reaches the end.
  MediaReader reader = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), content.size() - at, size_t{700'001}});
    std::memcpy(buf.data(), content.data() + at, n);
    at += n;
    return n;
  };
  auto stored = store_media_from_reader(tmp / "media", reader, "bin");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->sha, sha256_hex(content));
  EXPECT_EQ(stored->byte_size, content.size());
  EXPECT_EQ(read_file(stored->path), content);
  EXPECT_EQ(files_under(tmp / "media").size(), 1u);
}

TEST(MediaStore, StreamFailingMidwayLeavesNothing) {
  TempDir tmp;
  int calls = 0;
  MediaReader reader = [&](std::span<uint8_t> buf) -> Result<size_t> {
    // Two full buffers are delivered before the error, so the store has already accepted data when
    // it must give up. The reader's own error comes back to the caller, and the count of 3 shows
    // that the reader is not called again.
    if (++calls == 3) return fail(AppError::io("connection reset"));
    std::fill(buf.begin(), buf.end(), uint8_t{'x'});
    return buf.size();
  };
  auto r = store_media_from_reader(tmp / "media", reader, "m4a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io: connection reset");
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(files_under(tmp / "media").empty());
}

TEST(MediaStore, ConcurrentStoresOfTheSameBytesAllSucceed) {
  TempDir tmp;
  fs::path media = tmp / "media";
  const std::string content(256 * 1024, 'q');
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // Odd threads store the whole content at once and even ones stream it, so both ways in compete
    // for one path. i is captured by value because the loop goes on changing it while the threads
    // run.
    threads.emplace_back([&, i] {
      auto r = (i % 2) ? store_media_bytes(media, content, "png")
                       : store_media_from_reader(
                             media,
                             [&, done = false](std::span<uint8_t> buf) mutable -> Result<size_t> {
                               // done belongs to the closure, which is why the lambda is mutable:
                               // the first call delivers everything and the second ends the
                               // stream.
                               if (done) return size_t{0};
                               done = true;
                               std::memcpy(buf.data(), content.data(), content.size());
                               return content.size();
                             },
                             "png");
      if (r && r->sha == sha256_hex(content)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  auto files = files_under(media);
  // This has to be an ASSERT, since files[0] is read next.
  ASSERT_EQ(files.size(), 1u) << files.size();
  EXPECT_EQ(read_file(media / files[0]), content);
}

TEST(MediaStore, NamesAreValidatedBeforeAnyPath) {
  TempDir tmp;
  fs::path media = tmp / "media";
  const std::string good_sha = sha256_hex("x");
  struct Case {
    std::string sha;
    std::string ext;
  };
  // The first five have a bad hash, the others a good hash with a bad extension. good_sha + "0" is
  // 65 characters, one more than SHA-256 gives in hex. The long extension has 17 letters, while
  // "inqmanifest" with 11 is accepted below. Upper case is refused in a hash but allowed in an
  // extension.
  const Case bad[] = {
      {"", "wav"},
      {"ABCDEF", "wav"},
      {"../../etc/passwd", "wav"},
      {good_sha + "0", "wav"},
      {"a b", "wav"},
      {good_sha, ""},
      {good_sha, "wav/../../x"},
      {good_sha, "tar.gz"},
      {good_sha, "abcdefghijklmnopq"},
      {good_sha, "w\xC3\xA4v"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.sha + "." + c.ext);
    // A malformed name gets the same message as a file that is not there, so callers cannot tell
    // the two apart by it.
    std::string expected = fmt::format("not found: media {}.{}", c.sha, c.ext);
    EXPECT_EQ(media_path(media, c.sha, c.ext).error().message(), expected);
    EXPECT_EQ(read_media(media, c.sha, c.ext).error().message(), expected);
  }
  // Storing takes no hash from the caller, so the extension is the only part of the name left to
  // refuse.
  for (const char* ext : {"", "../x", "a.b", "abcdefghijklmnopq"}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(store_media_bytes(media, std::string_view("data"), ext));
    EXPECT_FALSE(store_media_from_reader(media, [](auto) { return Result<size_t>(0); }, ext));
  }
  EXPECT_FALSE(read_peaks_header(media, "../x"));
  // This check must stay ahead of the stores below, which create the folder.
  EXPECT_FALSE(fs::exists(media));  // nothing was created for any of them

  // Extensions the system uses: long, or upper case.
  for (const char* ext : {"inqmanifest", "PDF", "bmpk", "rm"}) {
    EXPECT_TRUE(store_media_bytes(media, std::string_view(ext), ext)) << ext;
  }
  // A hash shorter than two digits lands in "00".
  EXPECT_EQ(*media_path(media, "a", "wav"), media / "00" / "a.wav");
}

TEST(MediaStore, ReadsOfMissingFilesAndWaveformHeaders) {
  TempDir tmp;
  fs::path media = tmp / "media";
  const std::string sha = sha256_hex("never stored");
  auto missing = read_media(media, sha, "wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: media " + sha + ".wav");
  // The caller passes no extension: the lookup adds "bmpk" itself, and the message names it. That
  // is why the files below are stored with kPeaksExt.
  auto no_peaks = read_peaks_header(media, sha);
  ASSERT_FALSE(no_peaks);
  EXPECT_EQ(no_peaks.error().message(), "not found: media " + sha + ".bmpk");

  // The header is at most 24 bytes. This file has 10 and comes back whole; the next has 40 and is
  // cut after "BMPK" and the 20 bytes behind it.
  auto short_file = store_media_bytes(media, std::string_view("BMPK123456"), kPeaksExt);
  ASSERT_TRUE(short_file);
  EXPECT_EQ(*read_peaks_header(media, short_file->sha), bytes_of("BMPK123456"));
  const std::string long_content = "BMPK" + std::string(20, '\1') + "the peaks follow";
  auto long_file = store_media_bytes(media, long_content, kPeaksExt);
  ASSERT_TRUE(long_file);
  EXPECT_EQ(*read_peaks_header(media, long_file->sha), bytes_of(long_content.substr(0, 24)));
}

TEST(MediaStore, UnusableMediaFolderIsIo) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the media folder fails even
  // for root, which removing permissions would not ensure. Both ways in must report this as Io,
  // not as NotFound.
  std::ofstream(tmp / "file") << "x";
  auto r = store_media_bytes(tmp / "file" / "media", std::string_view("data"), "txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  auto s = store_media_from_reader(tmp / "file" / "media", [](auto) { return Result<size_t>(0); },
                                   "txt");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace bm::store
