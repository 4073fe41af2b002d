// File intake on real files: audio made by ffmpeg (tag date, name date,
// modification time, stated duration), Markdown and PDF, a name that is not
// UTF-8, the same content from two folders, and the failures (missing file,
// a damaged Word file whose copy is taken back, the text cap met before any
// copy).
#include "ingest/file_intake.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/clock.h"
#include "core/path_text.h"
#include "ingest/document_text.h"
#include "store/media_store.h"
#include "tests/audio/audio_fixture.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;
using audio::testing::TempDir;
using audio::testing::ffmpeg;
using audio::testing::write_file;

const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";
constexpr int64_t kModified = 1'650'000'000'123;  // 2022-04-15, as the file's time

// Local time two hours east of UTC, so a date read in UTC by mistake shows.
class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "<+02>-2", 1);
    ::tzset();
    capture_local_utc_offset();
    fs::create_directories(media_);
  }
  static int64_t local_ms(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
    using namespace std::chrono;
    const int64_t days = sys_days(year_month_day{year{y}, month{m}, day{d}}).time_since_epoch().count();
    return (days * 86400 + hh * 3600 + mm * 60 - 7200) * 1000;
  }
  // The file's time is set to the candidate's, as a listing would find it.
  ImportCandidate candidate(const fs::path& p, std::string ext) {
    set_mtime(p, kModified);
    return ImportCandidate{p, std::move(ext), kModified};
  }
  static void set_mtime(const fs::path& p, int64_t ms) {
    struct timespec times[2];
    times[0].tv_sec = ms / 1000;
    times[0].tv_nsec = (ms % 1000) * 1'000'000;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  RemoteItem import_ok(const ImportCandidate& c) {
    auto got = import_file_to_media(c, media_, kHelper);
    EXPECT_TRUE(got.has_value()) << c.path << ": " << (got ? "" : got.error().message());
    return got.value_or(RemoteItem{});
  }
  static std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t media_files() {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(media_))
      if (e.is_regular_file()) ++n;
    return n;
  }

  TempDir dir_;
  fs::path media_ = dir_ / "media";
};

TEST_F(Intake, AudioTakesTagDateThenNameDateThenFileTime) {
  // A tag date beats the date the name starts with.
  const fs::path tagged = dir_ / "2021-03-04 Standup.wav";
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0:s=16000:d=2", "-c:a", "pcm_s16le",
                                  "-metadata", "date=2024-01-15 10:30", tagged.string()}));
  RemoteItem a = import_ok(candidate(tagged, "wav"));
  EXPECT_EQ(a.captured_at, local_ms(2024, 1, 15, 10, 30));
  EXPECT_EQ(a.title, "Standup");
  EXPECT_EQ(a.modality, store::Modality::Audio);
  EXPECT_EQ(a.duration_ms, 2000);
  ASSERT_TRUE(a.media);
  EXPECT_EQ(a.media->duration_ms, 2000);
  EXPECT_EQ(a.media->ext, "wav");
  EXPECT_EQ(a.media->byte_size, static_cast<int64_t>(fs::file_size(tagged)));
  EXPECT_EQ(a.external_id, "sha256:" + a.media->sha);
  EXPECT_EQ(a.location, tagged.string());
  EXPECT_FALSE(a.lines);
  EXPECT_TRUE(fs::exists(media_ / a.media->sha.substr(0, 2) / (a.media->sha + ".wav")));

  // No tag: the name's date; neither: the file's time.
  const fs::path named = dir_ / "2021-03-04 Standup 2.wav";
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", "sine=d=1:r=16000", "-c:a", "pcm_s16le", named.string()}));
  EXPECT_EQ(import_ok(candidate(named, "wav")).captured_at, local_ms(2021, 3, 4));
  const fs::path plain = dir_ / "Standup 3.wav";
  fs::copy_file(named, plain);
  RemoteItem p = import_ok(candidate(plain, "wav"));
  EXPECT_EQ(p.captured_at, kModified);
  EXPECT_EQ(p.title, "Standup 3");
}

TEST_F(Intake, DocumentsAsTextOrInk) {
  write_file(dir_ / "2023-09-10 Plan.md", "# Plan\n\n- first\n- second\n");
  RemoteItem md = import_ok(candidate(dir_ / "2023-09-10 Plan.md", "md"));
  EXPECT_EQ(md.modality, store::Modality::Text);
  EXPECT_EQ(md.title, "Plan");
  EXPECT_EQ(md.captured_at, local_ms(2023, 9, 10));
  EXPECT_EQ(md.lines, (std::vector<std::string>{"Plan", "first - second"}));
  EXPECT_FALSE(md.duration_ms);

  write_file(dir_ / "Scan.PDF", "%PDF-1.4\n%stand-in body\n");
  RemoteItem pdf = import_ok(candidate(dir_ / "Scan.PDF", "pdf"));
  EXPECT_EQ(pdf.modality, store::Modality::Ink);
  EXPECT_FALSE(pdf.lines);
  EXPECT_EQ(pdf.captured_at, kModified);
  EXPECT_EQ(pdf.title, "Scan");
  ASSERT_TRUE(pdf.media);
  EXPECT_EQ(pdf.media->ext, "pdf");
}

TEST_F(Intake, NameThatIsNotUtf8IsTitledAndDatedFromItsName) {
  const fs::path odd = dir_ / "2020-01-01 caf\xE9.txt";
  write_file(odd, "Some words\n");
  RemoteItem item = import_ok(candidate(odd, "txt"));
  EXPECT_EQ(item.title, "caf\xEF\xBF\xBD");
  EXPECT_EQ(item.captured_at, parse_leading_date("2020-01-01")->unix_ms);
  // Found at a text that gives the file's own bytes back, never at the text
  // shown.
  ASSERT_TRUE(item.location);
  EXPECT_EQ(*item.location, (dir_ / "2020-01-01 caf\xEE\xBF\xA9.txt").string());
  EXPECT_EQ(location_path(*item.location), odd.string());
  EXPECT_EQ(item.lines, std::vector<std::string>{"Some words"});
}

TEST_F(Intake, SameContentFromTwoFoldersIsOneMediaFile) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", "sine=d=1:r=16000", "-c:a", "pcm_s16le", (dir_ / "a/Talk.wav").string()}));
  fs::copy_file(dir_ / "a/Talk.wav", dir_ / "b/Other name.wav");
  RemoteItem first = import_ok(candidate(dir_ / "a/Talk.wav", "wav"));
  RemoteItem second = import_ok(candidate(dir_ / "b/Other name.wav", "wav"));
  EXPECT_EQ(first.external_id, second.external_id);
  EXPECT_NE(first.location, second.location);
  EXPECT_EQ(media_files(), 1u);
}

TEST_F(Intake, AFileStillBeingWrittenIsLeftForLater) {
  // Written to since it was listed: its time is no longer the listed one.
  write_file(dir_ / "Growing.txt", "the first lines");
  ImportCandidate listed = candidate(dir_ / "Growing.txt", "txt");
  write_file(dir_ / "Growing.txt", "the first lines and more");
  set_mtime(dir_ / "Growing.txt", kModified + 1500);
  auto got = import_file_to_media(listed, media_, kHelper);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            (dir_ / "Growing.txt").string() + " changed while it was being read, so it was left for later");
  EXPECT_EQ(media_files(), 0u);
}

TEST_F(Intake, ANoteIsDescribedFromTheStoredBytesNeverFromThePathAgain) {
  // The stored copy holds the first second of a recording and the start of
  // a text; the files at the paths have grown since.
  const fs::path part = dir_ / "part.wav";
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", "sine=d=1:r=16000", "-c:a", "pcm_s16le", part.string()}));
  auto stored_audio = store::store_media_bytes(media_, read_all(part), "wav");
  ASSERT_TRUE(stored_audio) << stored_audio.error().message();
  const fs::path whole = dir_ / "Interview.wav";
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", "sine=d=4:r=16000", "-c:a", "pcm_s16le", whole.string()}));
  auto audio = describe_stored_file(candidate(whole, "wav"), *stored_audio, kHelper);
  ASSERT_TRUE(audio) << audio.error().message();
  EXPECT_EQ(audio->duration_ms, 1000);
  EXPECT_EQ(audio->media->duration_ms, 1000);
  EXPECT_EQ(audio->title, "Interview");

  const std::string start = "The first line\n";
  auto stored_text = store::store_media_bytes(media_, std::string_view(start), "txt");
  ASSERT_TRUE(stored_text);
  write_file(dir_ / "Minutes.txt", "The first line\nThe second line\n");
  auto text = describe_stored_file(candidate(dir_ / "Minutes.txt", "txt"), *stored_text, kHelper);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->lines, std::vector<std::string>{"The first line"});
}

TEST_F(Intake, WhyAFileDidNotComeInDecidesWhatBecomesOfIt) {
  write_file(dir_ / "Minutes.txt", "The first line\n");
  const auto store_minutes = [&] {
    ::bm::ingest::Intake got = take_in_file(candidate(dir_ / "Minutes.txt", "txt"), media_, kHelper);
    EXPECT_TRUE(got.item) << got.item.error().message();
    return got.item.value_or(RemoteItem{});
  };
  const auto kept = [&](const RemoteItem& item) {
    return fs::exists(store::media_path(media_, item.media->sha, "txt").value());
  };
  // A copy stored anew for a note that never came is taken back, unless a
  // note uses it.
  RemoteItem first = store_minutes();
  ASSERT_TRUE(first.media && first.media->placed_ms);
  take_back_unused_media(media_, placed_media(std::vector<RemoteItem>{first}), [](std::string_view) { return true; });
  EXPECT_TRUE(kept(first));
  take_back_unused_media(media_, placed_media(std::vector<RemoteItem>{first}));
  EXPECT_FALSE(kept(first));
  // Found again by another store since, even within the same tick of the
  // clock, it stays.
  RemoteItem placed = store_minutes();
  ASSERT_TRUE(placed.media->placed_ms);
  EXPECT_FALSE(store_minutes().media->placed_ms);
  take_back_unused_media(media_, placed_media(std::vector<RemoteItem>{placed}));
  EXPECT_TRUE(kept(placed));

  write_file(dir_ / "Growing.txt", "the first lines");
  ImportCandidate growing = candidate(dir_ / "Growing.txt", "txt");
  set_mtime(dir_ / "Growing.txt", kModified + 1500);
  write_file(dir_ / "Broken.docx", "PK\x03\x04 but nothing of a zip after that");
  // A media folder that cannot be made: the archive's side, whichever file.
  write_file(dir_ / "not a folder", "x");
  struct Case {
    ImportCandidate candidate;
    fs::path media;
    IntakeSnag want;
  } cases[] = {
      {candidate(dir_ / "gone.txt", "txt"), media_, IntakeSnag::Unreadable},
      {candidate(dir_ / "Broken.docx", "docx"), media_, IntakeSnag::Unreadable},
      {growing, media_, IntakeSnag::StillChanging},
      {candidate(dir_ / "Minutes.txt", "txt"), dir_ / "not a folder" / "media", IntakeSnag::NotKept},
  };
  for (const Case& c : cases) {
    ::bm::ingest::Intake got = take_in_file(c.candidate, c.media, kHelper);
    ASSERT_FALSE(got.item) << c.candidate.path;
    EXPECT_EQ(got.snag, c.want) << c.candidate.path << ": " << got.item.error().message();
  }
}

TEST_F(Intake, FailuresAndWhatTheyLeave) {
  auto missing = import_file_to_media(candidate(dir_ / "gone.wav", "wav"), media_, kHelper);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (dir_ / "gone.wav").string() + " is no longer there.");
  EXPECT_EQ(media_files(), 0u);

  // A link is refused even when handed over as a candidate.
  write_file(dir_ / "real.txt", "words");
  fs::create_symlink(dir_ / "real.txt", dir_ / "link.txt");
  EXPECT_FALSE(import_file_to_media(candidate(dir_ / "link.txt", "txt"), media_, kHelper));

  // A damaged Word file: its text fails, and the copy made of it goes.
  write_file(dir_ / "Broken.docx", "PK\x03\x04 but nothing of a zip after that");
  auto broken = import_file_to_media(candidate(dir_ / "Broken.docx", "docx"), media_, kHelper);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("that .docx is not a readable zip: "))
      << broken.error().message();
  EXPECT_EQ(media_files(), 0u);
  // Unless another note has the same content: its file stays.
  auto kept = store::store_media_bytes(media_, std::string_view("PK\x03\x04 but nothing of a zip after that"), "docx");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(import_file_to_media(candidate(dir_ / "Broken.docx", "docx"), media_, kHelper));
  EXPECT_TRUE(fs::exists(kept->path));
  fs::remove(kept->path);
}

// A text past the cap is refused by its size alone: nothing of it is copied,
// so a 70 MB file changed again and again costs the media store nothing.
TEST_F(Intake, ATextTooLargeToReadIsRefusedBeforeAnyCopy) {
  // A media folder that cannot even be made shows that no copy was tried.
  write_file(dir_ / "not a folder", "x");
  for (const char* ext : {"txt", "md"}) {
    const fs::path big = dir_ / (std::string("Big.") + ext);
    {
      std::ofstream(big, std::ios::binary) << "words";
    }
    fs::resize_file(big, 70u << 20);  // sparse: its size, not its blocks
    for (const fs::path& media : {media_, dir_ / "not a folder" / "media"}) {
      ::bm::ingest::Intake got = take_in_file(candidate(big, ext), media, kHelper);
      ASSERT_FALSE(got.item) << big;
      EXPECT_EQ(got.item.error().message(), kDocumentTooLarge) << big << " into " << media;
      EXPECT_EQ(got.snag, IntakeSnag::Unreadable);
    }
  }
  EXPECT_EQ(media_files(), 0u);
}

}  // namespace
}  // namespace bm::ingest
