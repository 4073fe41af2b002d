// Classification of real files under lstat (extension first, magic bytes only
// without one, links and empty files refused), the extension and date rules
// over tables of names, and the header-only probe on files made by ffmpeg.
#include "ingest/import_classify.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/clock.h"
#include "ingest/audio_probe.h"
#include "tests/audio/audio_fixture.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;
using audio::testing::TempDir;
using audio::testing::ffmpeg;
using audio::testing::write_file;

// Local time two hours east of UTC, so a date read in UTC by mistake shows.
void pin_local_offset() {
  ::setenv("TZ", "<+02>-2", 1);
  ::tzset();
  // TZ has to be set before the offset is captured. POSIX counts hours west of UTC as positive, so
  // "-2" means two hours east, the 7200 seconds checked next. A failed ASSERT leaves only this
  // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  capture_local_utc_offset();
  ASSERT_EQ(local_utc_offset().total_seconds(), 7200);
}

// Unix ms of a local wall-clock time at +02:00.
int64_t local_ms(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  const int64_t days = sys_days(year_month_day{year{y}, month{m}, day{d}}).time_since_epoch().count();
  // The 7200 is fixed here rather than read from the code under test, so a wrong offset there
  // cannot cancel out. For 2024-01-15 10:30 the days give 1705276800 s, plus 37800, minus 7200:
  // 1705307400000 ms, which is 08:30 UTC.
  return (days * 86400 + hh * 3600 + mm * 60 + ss - 7200) * 1000;
}

std::optional<ImportCandidate> classify(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself and not what it points to; with stat the link cases below would
  // look like ordinary files. A path that cannot be examined also gives nullopt, the same as a
  // refusal.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return classify_import_file(p, st);
}

TEST(ImportClassify, ExtensionFirstMagicBytesOnlyWithoutOne) {
  TempDir dir;
  const std::string pdf = "%PDF-1.4 not audio at all";
  // No ext means the file must be refused. Entries whose marker lies beyond a zero byte give their
  // length, since a plain literal would stop there: WAVE sits at offset 8 and ftyp at offset 4.
  // Some literals are split after a hex escape because a following f or A would be read as part of
  // it.
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> ext;
  } cases[] = {
      {"Talk.MP3", "ID3\x04rest", "mp3"},
      {"Talk2.mp3", pdf, "mp3"},  // the name wins over the content
      {"memo1", std::string("ID3\x03\0\0", 6), "mp3"},
      {"memo2", "\xFF\xFB\x90\x00 frame", "mp3"},
      {"memo3", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "wav"},
      {"memo4", "\xFF\xF3", "mp3"},  // exactly two bytes of frame sync
      {"memo5", "Ogg", std::nullopt},
      {"memo6", "OggS\0\x02", "ogg"},
      {"memo7", std::string("\0\0\0\x20" "ftypM4A ", 12), "m4a"},
      {"memo8", "fLaC\0\0\0\x22", "flac"},
      {"memo9", std::string("FORM\0\0\0\x10" "AIFC", 12), "aiff"},
      {"memo10", "caff\0\x01", "caf"},
      {"memo11", "#!AMR\n", "amr"},
      {"memo12", "\xFF", std::nullopt},
      {"Report.DOCX", pdf, "docx"},
      {"Notes.md", "# hi", "md"},
      {"Report.pages", pdf, std::nullopt},
      {"notes", "just some words", std::nullopt},
      {"song.flac.bak", "fLaC", std::nullopt},  // an unknown extension is not sniffed
  };
  for (const Case& c : cases) {
    write_file(dir / c.name, c.bytes);
    const auto got = classify(dir / c.name);
    if (c.ext) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->ext, *c.ext) << c.name;
      EXPECT_EQ(got->path, dir / c.name);
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }

  // The names here all end in an accepted extension, so each refusal comes from the size or the
  // kind of the file, not from its name.
  write_file(dir / "Empty.mp3", "");
  EXPECT_FALSE(classify(dir / "Empty.mp3"));
  fs::create_directory(dir / "Folder.mp3");
  EXPECT_FALSE(classify(dir / "Folder.mp3"));
  // Both targets were accepted in the table above, one by its extension and one by its bytes. The
  // links are refused on either route.
  fs::create_symlink(dir / "Talk.MP3", dir / "Link.mp3");
  fs::create_symlink(dir / "memo1", dir / "linkmemo");
  EXPECT_FALSE(classify(dir / "Link.mp3"));
  EXPECT_FALSE(classify(dir / "linkmemo"));
}

TEST(ImportClassify, ModifiedTimeInMilliseconds) {
  TempDir dir;
  write_file(dir / "a.wav", "RIFF");
  // The first entry is the access time, the second the modification time. Their fractions differ
  // so that reading the wrong one would give 123 instead of 987 at the end.
  const struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.wav").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(classify(dir / "a.wav")->modified_ms, 1'700'000'000'987);
  // Times that make no sense, with negative seconds or a full second of nanoseconds, become 0.
  // Valid ones are cut down to whole milliseconds, not rounded: 2 s and 1999999 ns give 2000 + 1 =
  // 2001.
  EXPECT_EQ(file_modified_ms(-1, 500'000'000), 0);
  EXPECT_EQ(file_modified_ms(10, 1'000'000'000), 0);
  EXPECT_EQ(file_modified_ms(0, 999'999), 0);
  EXPECT_EQ(file_modified_ms(2, 1'999'999), 2001);
}

TEST(ImportClassify, ExtensionsOfPathsAndAddresses) {
  // Two kinds of nothing are kept apart: nullopt when the name has no extension, and an empty
  // string when it ends in a dot. A leading dot or a dot in a folder's name does not start an
  // extension, and one that is not valid UTF-8 counts as none.
  EXPECT_EQ(lowercase_extension(".bash_profile"), std::nullopt);
  EXPECT_EQ(lowercase_extension("archive.tar.GZ"), "gz");
  EXPECT_EQ(lowercase_extension("name."), "");
  EXPECT_EQ(lowercase_extension("dir.d/plain"), std::nullopt);
  EXPECT_EQ(lowercase_extension(".."), std::nullopt);
  EXPECT_EQ(lowercase_extension("/"), std::nullopt);
  EXPECT_EQ(lowercase_extension("x.\xFF"), std::nullopt);
  EXPECT_TRUE(is_audio_extension("WAVE"));
  EXPECT_TRUE(is_document_extension("Markdown"));
  EXPECT_FALSE(is_audio_extension(""));
  EXPECT_FALSE(is_document_extension("odt"));

  // Only the last segment of the path is looked at, so the .wav in the query is ignored and a
  // trailing slash leaves nothing to read. Unlike a file name, a segment that is just ".mp3" does
  // count here.
  const std::pair<std::string, std::optional<std::string>> urls[] = {
      {"https://cdn.example.net/ep/audio.MP3?token=a.b&x=.wav#t=1", "mp3"},
      {"https://cdn.example.net/ep/file.bin", std::nullopt},
      {"https://cdn.example.net/ep/stream", std::nullopt},
      {"https://cdn.example.net/ep/.mp3", "mp3"},
      {"https://cdn.example.net/ep/name.", std::nullopt},
      {"https://cdn.example.net/a.m4a/", std::nullopt},
      {"https://cdn.example.net/x%2Eogg", std::nullopt},  // not percent-decoded
      {"not a url at all", std::nullopt},
  };
  for (const auto& [url, ext] : urls) EXPECT_EQ(url_path_extension(url), ext) << url;
}

TEST(ImportClassify, LeadingDates) {
  // The parser depends on the captured offset, while local_ms always assumes +02:00, so the two
  // agree only once the offset is pinned.
  ASSERT_NO_FATAL_FAILURE(pin_local_offset());
  // The second number is how many characters the date took. "2024-01-15 10-30-Standup" takes 10 +
  // 1 + 5 and the dash after the minutes, 17 in all, while a space there is left alone, giving 16.
  // A trailing Z is not taken and the time still counts as local. An impossible or incomplete time
  // such as 25:00 is dropped and the date alone stands, at midnight.
  const struct {
    std::string text;
    std::optional<LeadingDate> want;
  } cases[] = {
      {"2024-01-15", LeadingDate{local_ms(2024, 1, 15), 10}},
      {"20240115", LeadingDate{local_ms(2024, 1, 15), 8}},
      {"2024.01.15", LeadingDate{local_ms(2024, 1, 15), 10}},
      {"2024-01_15", LeadingDate{local_ms(2024, 1, 15), 10}},
      {"202401-15", LeadingDate{local_ms(2024, 1, 15), 9}},
      {"2024_01_15 10:30", LeadingDate{local_ms(2024, 1, 15, 10, 30), 16}},
      {"2024-01-15T10:30:00Z", LeadingDate{local_ms(2024, 1, 15, 10, 30), 19}},
      {"20240115_103012 memo", LeadingDate{local_ms(2024, 1, 15, 10, 30, 12), 15}},
      {"2024-01-15 25:00", LeadingDate{local_ms(2024, 1, 15), 10}},
      {"2024-01-15 10", LeadingDate{local_ms(2024, 1, 15), 10}},
      {"2024-01-15 10:30 Standup", LeadingDate{local_ms(2024, 1, 15, 10, 30), 16}},
      {"2024-01-15 10-30-Standup", LeadingDate{local_ms(2024, 1, 15, 10, 30), 17}},
      {"2024-02-29", LeadingDate{local_ms(2024, 2, 29), 10}},
      {"1970-01-01", LeadingDate{local_ms(1970, 1, 1), 10}},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"2201-01-01", std::nullopt},
      {"24-01-15", std::nullopt},
      {"2024/01/15", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-01-1", std::nullopt},
      {"2024", std::nullopt},
  };
  // The refused rows cover days that do not exist, years before 1970 or as late as 2201, and forms
  // with a short year or slashes. 1970-01-01 is accepted although its local midnight is -7200000
  // ms, so a negative result is not itself a refusal.
  for (const auto& c : cases) EXPECT_EQ(parse_leading_date(c.text), c.want) << c.text;
}

TEST(ImportClassify, TitlesFromFileNames) {
  // A leading date goes together with the separators after it, but stays when nothing else would
  // be left. Known extensions are cut and unknown ones kept, as in "notes.final". Underscores turn
  // into spaces, and runs of white space, no-break spaces included, shrink to one. A name with
  // nothing left gets the fallback title.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-01-15 10-30 Weekly review.m4a", "Weekly review"},
      {"2024-01-15.mp3", "2024-01-15"},
      {"my_voice_memo.WAV", "my voice memo"},
      {"notes.final", "notes.final"},
      {".mp3", ".mp3"},
      {"___.m4a", "Untitled recording"},
      {"", "Untitled recording"},
      {"2024-01-15 Team sync.m4a", "Team sync"},
      {"2024-01-15T10-30 call", "call"},
      {"2024-01-15 - _ .  Plan", "Plan"},
      {"Board\u00a0 meeting\t draft.docx", "Board meeting draft"},
      {"Caf\xC3\xA9 notes.txt", "Caf\xC3\xA9 notes"},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(title_from_filename(name), title) << name;
}

TEST(ImportClassify, CaptureTimeFromTags) {
  ASSERT_NO_FATAL_FAILURE(pin_local_offset());
  // The title also starts with a date but is not a date tag, so it must not be used. A year alone,
  // as in the next check, gives no time instead of a made-up first of January.
  const std::vector<AudioTag> numeric = {{"title", "2023-05-05 not a date tag"}, {"date", "20240115"}};
  EXPECT_EQ(capture_time_from_tags(numeric), local_ms(2024, 1, 15));
  EXPECT_EQ(capture_time_from_tags(std::vector<AudioTag>{{"date", "2024"}}), std::nullopt);
  // A date tag that does not parse does not end the search. Creation_Time matches despite its
  // capitals and surrounding spaces, and wins over the plain date after it. Its 08:15 is read as
  // local time in spite of the Z.
  const std::vector<AudioTag> ordered = {
      {"DATE", "sometime"}, {"Creation_Time", "  2021-06-01T08:15:00.000000Z "}, {"date", "2022-01-01"}};
  EXPECT_EQ(capture_time_from_tags(ordered), local_ms(2021, 6, 1, 8, 15));
}

TEST(ImportClassify, ProbeReadsStatedDurationAndTagDates) {
  ASSERT_NO_FATAL_FAILURE(pin_local_offset());
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0:s=44100:d=1", "-c:a", "pcm_s16le", "-metadata",
                                  "date=2024-01-15 10:30", (dir / "second.wav").string()}));
  const AudioProbe wav = probe_audio_file(dir / "second.wav");
  // One second at 44100 samples per second is a whole number of milliseconds, so the stated length
  // can be compared exactly.
  EXPECT_EQ(wav.duration_ms, 1000);

  // An MP3 without its Info frame states no frame count: no duration, even
  // though the bit rate would give an estimate. Its ID3 date still counts.
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "sine=d=2:r=44100", "-c:a", "libmp3lame",
                                  "-b:a", "64k", "-write_xing", "0", "-id3v2_version", "4",
                                  "-metadata", "date=2023-07-04 09:05:00",
                                  (dir / "noinfo.mp3").string()}));
  const AudioProbe mp3 = probe_audio_file(dir / "noinfo.mp3");
  EXPECT_EQ(mp3.duration_ms, std::nullopt);
  EXPECT_EQ(mp3.capture_ms, local_ms(2023, 7, 4, 9, 5));

  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1.5:r=48000", "-c:a", "libmp3lame",
                                  (dir / "withinfo.mp3").string()}));
  const AudioProbe info = probe_audio_file(dir / "withinfo.mp3");
  ASSERT_TRUE(info.duration_ms.has_value());
  // An MP3 is made of whole frames of 1152 samples, 24 ms each at 48 kHz. 1.5 s would be 62.5
  // frames, so the stated length cannot be exactly 1500; the margin of 60 ms allows two and a half
  // frames.
  EXPECT_NEAR(static_cast<double>(*info.duration_ms), 1500.0, 60.0);
  // No date was written into this file, and the probe does not put the file's own time in its
  // place.
  EXPECT_EQ(info.capture_ms, std::nullopt);

  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1:r=48000", "-c:a", "libvorbis",
                                  "-metadata", "DATE=2020-02-02", (dir / "tagged.ogg").string()}));
  // Here the date comes from Ogg metadata instead of ID3, under a key in capitals; with no time
  // given it means local midnight.
  EXPECT_EQ(probe_audio_file(dir / "tagged.ogg").capture_ms, local_ms(2020, 2, 2));

  // The probe has no error result: a file that is not audio, or is not there, simply comes back
  // with its fields unset, and the caller has to cope with that.
  write_file(dir / "junk.mp3", "this is no audio at all, just text in a file named mp3");
  const AudioProbe junk = probe_audio_file(dir / "junk.mp3");
  EXPECT_EQ(junk.duration_ms, std::nullopt);
  EXPECT_EQ(junk.capture_ms, std::nullopt);
  const AudioProbe missing = probe_audio_file(dir / "missing.wav");
  EXPECT_EQ(missing.duration_ms, std::nullopt);
}

}  // namespace
}  // namespace bm::ingest
