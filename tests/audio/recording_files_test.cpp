// Recording files: the header walk and repair on WAVs made by the test (a
// size never updated, an odd byte, a LIST chunk, 24-bit and float, past
// 4 GiB), the import into a real archive, and the launch recovery.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/recording_files.h"
#include "core/clock.h"
#include "core/unique_fd.h"
#include "store/documents.h"
#include "store/folders.h"
#include "store/local_date.h"
#include "tests/audio/audio_archive.h"

namespace bm::audio {
namespace {

namespace fs = std::filesystem;

// Writes the lowest byte first, the order WAV header fields use: 96,036 is 0x17724 and becomes 24
// 77 01 00.
std::string le32(uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}
std::string le16(uint16_t v) { return {char(v & 0xff), char(v >> 8 & 0xff)}; }

// The size field counts the body alone, while an odd body is followed by one pad byte that the
// size leaves out. "INFOabc" gives size 7 but takes 16 bytes in the file: 8 of id and size, 7 of
// body, 1 of padding. `id` must be four characters, or every later offset shifts.
std::string chunk(const std::string& id, const std::string& body) {
  std::string c = id + le32(uint32_t(body.size())) + body;
  if (body.size() & 1) c += '\0';
  return c;
}
// With the defaults the byte rate is 48000 * 1 * 16 / 8 = 96,000 and a frame is 2 bytes, so 96
// bytes make one millisecond. The tests below count durations from that.
std::string fmt_chunk(uint16_t tag = 1, uint16_t bits = 16, uint32_t rate = 48000, uint16_t channels = 1) {
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                           le16(uint16_t(channels * bits / 8)) + le16(bits));
}
// A header whose sizes were never updated, then `samples` bytes.
std::string fresh_wav(size_t samples, const std::string& before_data = {}) {
  // Without `before_data` the header is 44 bytes, and 36 is that length less the 8 bytes of the
  // RIFF id and size, so it is right only while no audio follows.
  return "RIFF" + le32(36) + "WAVE" + fmt_chunk() + before_data + "data" + le32(0) + std::string(samples, '\x01');
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RecordingFiles : public testing::AudioArchive {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = tmp_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  uint32_t u32_at(const fs::path& p, size_t at) {
    std::string b = read_all(p);
    // Each char goes through uint8_t so that a byte above 0x7f does not turn negative, and the top
    // byte is widened to unsigned before the shift by 24. There is no bounds check: `at + 3` must
    // lie inside the file.
    return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
  }
};

TEST_F(RecordingFiles, NamesAndTitles) {
  EXPECT_TRUE(recording_file_name(1700000000000).starts_with("rec-1700000000000-"));
  EXPECT_TRUE(clip_file_name(5).starts_with("clip-5-"));
  EXPECT_TRUE(clip_file_name(5).ends_with(".wav"));
  // The same millisecond must still give two different names, so the time alone cannot make up the
  // name.
  EXPECT_NE(recording_file_name(1), recording_file_name(1));
  // Fixed offsets keep the expected text independent of the time zone of the machine.
  EXPECT_EQ(store::format_date_time_at_offset(1741338300000, UtcOffset{0, 0, 0}), "2025-03-07 09:05");
  EXPECT_EQ(store::format_date_time_at_offset(1741338300000, UtcOffset{-5, 0, 0}), "2025-03-07 04:05");
  EXPECT_EQ(recording_title(0).substr(0, 10), "Recording ");
}

TEST_F(RecordingFiles, HeaderRepairCases) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: repairs
    // This and `rewritten` are compared only when `error` is empty, so the refused cases leave
    // them at their defaults.
    uint64_t data_length = 0;
    bool rewritten = false;
  };
  std::string good = "RIFF" + le32(36 + 96000) + "WAVE" + fmt_chunk() + "data" + le32(96000) + std::string(96000, 'a');
  // In "no samples" the sizes 36 and 0 already match a 44-byte file, so nothing is rewritten. In
  // "odd LIST chunk" the walk must step over the pad byte as well, or it would miss the data id
  // that starts 16 bytes after LIST.
  const Case cases[] = {
      {"never updated", fresh_wav(96000), "", 96000, true},
      {"odd byte", fresh_wav(96001), "", 96000, true},
      {"correct", good, "", 96000, false},
      {"odd LIST chunk", fresh_wav(4800, chunk("LIST", "INFOabc")), "", 4800, true},
      {"no samples", fresh_wav(0), "", 0, false},
      {"24-bit", "RIFF" + le32(36) + "WAVE" + fmt_chunk(1, 24) + "data" + le32(0) + "abc", "expected 16-bit audio, found 24-bit"},
      {"float", "RIFF" + le32(36) + "WAVE" + fmt_chunk(3, 16) + "data" + le32(0), "the recording is not uncompressed PCM (format tag 3)"},
      {"data first", "RIFF" + le32(36) + "WAVE" + chunk("data", "ab") + fmt_chunk(), "the WAV data arrives before the format that describes it"},
      {"not a WAV", "RIFX" + le32(36) + "WAVE", "this is not a WAV file"},
      {"too short", "RIFF" + le32(4) + "WAVE", "the recording has no audio data chunk"},
      {"no data", "RIFF" + le32(36) + "WAVE" + fmt_chunk(), "the recording has no audio data chunk"},
      {"short fmt", "RIFF" + le32(36) + "WAVE" + chunk("fmt ", "abcd") + "data" + le32(0), "the WAV format chunk is too short to read"},
      {"cut in fmt", "RIFF" + le32(36) + "WAVE" + "fmt " + le32(16) + "ab", "the recording ends before its header does"},
  };
  for (const auto& c : cases) {
    fs::path p = write("case.wav", c.bytes);
    auto r = repair_wav_header(p);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_EQ(read_all(p), c.bytes) << c.name << ": a refused file is left as it was";
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->data_length, c.data_length) << c.name;
    EXPECT_EQ(r->rewritten, c.rewritten) << c.name;
    EXPECT_EQ(r->frames, c.data_length / 2) << c.name;
    EXPECT_EQ(r->duration_ms, int64_t(c.data_length / 2 * 1000 / 48000)) << c.name;
    std::string after = read_all(p);
    // Holds because the samples must run to the very end of a repaired file. For "odd byte" the
    // file has to shrink from 96,045 to 96,044 bytes; with the stray byte kept, this would give 45
    // instead of 44 and the size check below would read the wrong bytes.
    size_t data_start = after.size() - c.data_length;
    // The RIFF size leaves out its own id and size field, hence the 8.
    EXPECT_EQ(u32_at(p, 4), after.size() - 8) << c.name;
    EXPECT_EQ(u32_at(p, data_start - 4), c.data_length) << c.name;
    if (!c.rewritten) {
      EXPECT_EQ(after, c.bytes) << c.name;
    }
  }
  // The example of 96,000 bytes: RIFF size 96,036, one second.
  fs::path one = write("one.wav", fresh_wav(96000));
  auto r = repair_wav_header(one);
  ASSERT_TRUE(r);
  EXPECT_EQ(u32_at(one, 4), 96036u);
  EXPECT_EQ(r->duration_ms, 1000);
}

TEST_F(RecordingFiles, ARecordingPastFourGigabytesIsRefusedAndKept) {
  fs::path p = write("huge.wav", fresh_wav(0));
  // Growing the file leaves a hole that takes almost no disk space. The data length becomes
  // 4,294,967,298, which cut to 32 bits would read as 2; the casts make the shift happen in off_t
  // rather than int.
  ASSERT_EQ(::truncate(p.c_str(), off_t(44) + (off_t(1) << 32) + 2), 0);  // sparse
  auto r = repair_wav_header(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the recording is larger than 4 GB, which a WAV header cannot describe");
  EXPECT_EQ(fs::file_size(p), uint64_t(44) + (uint64_t(1) << 32) + 2);
  auto imported = import_recording(*db_, media_, p, 0, "Big", std::nullopt);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id='recorder'"), 0);
}

TEST_F(RecordingFiles, ImportMakesAQueuedNoteWithItsTranscription) {
  // 59,900 ms at 96 bytes each, just short of a minute, so that the job total below shows whether
  // seconds are rounded or cut.
  fs::path p = write("rec.wav", fresh_wav(59900 * 96));  // 59.9 s
  auto imported = import_recording(*db_, media_, p, 1700000000000, "Standup", std::nullopt);
  ASSERT_TRUE(imported) << imported.error().message();
  // Two layers: the outer one tells failure from success, the inner one whether a note was made.
  ASSERT_TRUE(*imported);
  EXPECT_FALSE(fs::exists(p));
  const auto& note = **imported;
  EXPECT_EQ(note.duration_ms, 59900);
  EXPECT_EQ(*text("SELECT status FROM documents WHERE id='" + note.doc_id + "'"), "queued");
  EXPECT_EQ(*number("SELECT captured_at FROM documents WHERE id='" + note.doc_id + "'"), 1700000000000);
  EXPECT_EQ(*text("SELECT media_sha FROM documents WHERE id='" + note.doc_id + "'"), note.media.sha);
  EXPECT_EQ(*number("SELECT enabled FROM sources WHERE id='recorder'"), 1);
  jobs::Job j = job(note.job_id);
  EXPECT_EQ(j.kind, jobs::JobKind::Transcribe);
  EXPECT_EQ(j.label, "Transcribing \u201cStandup\u201d");
  // Whole seconds, rounded down: 59,900 / 1000 gives 59.
  EXPECT_EQ(j.total, 59);
  EXPECT_EQ(j.unit, "seconds of audio");
  EXPECT_EQ(*number("SELECT priority FROM jobs WHERE id='" + note.job_id + "'"), 10);

  // Nothing captured: no note, no file.
  fs::path empty = write("empty.wav", fresh_wav(0));
  auto none = import_recording(*db_, media_, empty, 0, "Nothing", store::kClipsFolderId);
  // An empty recording counts as a success without a note, not as an error, and its file is
  // removed all the same.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id='recorder'"), 1);
}

TEST_F(RecordingFiles, LaunchRecoveryImportsWhatWasLeft) {
  fs::path dir = tmp_ / "recordings";
  fs::create_directories(dir);
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  put("rec-1700000000000-1b4e28ba-2fa1-11d2-883f-0016d3cca427.wav", fresh_wav(9600));
  put("clip-1700000001000-1b4e28ba-2fa1-11d2-883f-0016d3cca428.wav", fresh_wav(61 * 96000));
  fs::path notes = put("notes.wav", fresh_wav(9600));
  // This name carries no time, so the capture time has to come from the file: 1,600,000,000 s
  // becomes 1,600,000,000,000 ms. The times are set after the write, which would otherwise replace
  // them.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), times, 0), 0);
  put("a.WAV", fresh_wav(9600));
  put("a.mp3", "ID3");
  put("broken.wav", "not a wav at all");

  auto recovered = recover_interrupted_recordings(*db_, media_, dir);
  // The rec, clip and notes files. The upper-case extension, the mp3 and the unreadable WAV yield
  // no note and stay on disk.
  ASSERT_EQ(recovered.size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE captured_at=1700000000000 AND title='" +
                  recording_title(1700000000000) + "'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE captured_at=1600000000000"), 1);
  // The clip lands among the clips whatever its length.
  EXPECT_EQ(count("SELECT count(*) FROM documents d JOIN folder_documents f ON f.doc_id=d.id "
                  "WHERE d.captured_at=1700000001000 AND f.folder_id='system-clips'"),
            1);
  EXPECT_TRUE(fs::exists(dir / "a.WAV"));
  EXPECT_TRUE(fs::exists(dir / "a.mp3"));
  EXPECT_TRUE(fs::exists(dir / "broken.wav"));
  EXPECT_FALSE(fs::exists(notes));
  // A missing folder gives an empty list.
  EXPECT_TRUE(recover_interrupted_recordings(*db_, media_, tmp_ / "missing").empty());
}

// A helper that outlived its program (killed with -9) still writes its file
// when the next launch runs: recovery leaves it, and it becomes one whole
// note, tail included, once the writer lets go of it.
TEST_F(RecordingFiles, ARecordingStillBeingWrittenWaitsForItsWriter) {
  fs::path dir = tmp_ / "recordings";
  fs::create_directories(dir);
  fs::path path = dir / "rec-1700000000000-1b4e28ba-2fa1-11d2-883f-0016d3cca427.wav";
  std::ofstream(path, std::ios::binary) << fresh_wav(96000);  // one second
  // The writer: an exclusive lock on its own open file, as the helper holds.
  UniqueFd writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer);
  // flock belongs to the open file, not to the process, so another open of the same path meets
  // this lock even inside this one test program.
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  EXPECT_TRUE(recording_in_use(path));

  std::vector<fs::path> in_use;
  EXPECT_TRUE(recover_interrupted_recordings(*db_, media_, dir, &in_use).empty());
  EXPECT_EQ(in_use, std::vector<fs::path>{path});
  EXPECT_TRUE(fs::exists(path));
  {
    LateRecordingImports late(db_, media_, in_use, std::chrono::milliseconds(20));
    // The tail the writer adds after the launch: one more second of audio.
    std::string tail(96000, '\x01');
    // O_APPEND puts these bytes after the first second of audio, while the header still gives a
    // data size of 0.
    ASSERT_EQ(::write(writer.get(), tail.data(), tail.size()), ssize_t(tail.size()));
    EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id='recorder'"), 0) << "not while it is written";
    // Closing the only descriptor of this open file releases the lock, which lets the importer
    // take the recording.
    writer.reset();
    // The import removes the file, so its absence is the signal to go on. The wait ends after
    // about 30 s at the latest without failing here; the checks after the block decide.
    for (int i = 0; i < 3000 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(recording_in_use(path));
  EXPECT_FALSE(fs::exists(path));
  // Both halves in one note: 192,000 bytes at 96 per millisecond make 2,000 ms.
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id='recorder' AND duration_ms=2000 AND "
                  "captured_at=1700000000000"),
            1);

  // An importer stopped before its writer ends leaves the file for the next launch.
  std::ofstream(path, std::ios::binary) << fresh_wav(48000);
  UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A read-only descriptor is enough for an exclusive flock. `again` keeps it to the end of the
  // test, so the importer below never finds the file free.
  ASSERT_EQ(::flock(again.get(), LOCK_EX), 0);
  { LateRecordingImports stopped(db_, media_, {path}, std::chrono::milliseconds(20)); }
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace bm::audio
