// WavWriter: header layout, appends with rollback of short writes, the 4 GiB
// stop, and the final header.
#include "helper/audio_wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace bm::helper {
namespace {

// Writes 16-bit PCM samples into a WAV file whose header is rewritten as the data grows. A create
// call writes a header for zero bytes of data and fixes the size limit; append then adds whole
// frames and counts them in frames_, the one number from which the write position and both header
// sizes are derived. flush_header brings the header up to date along the way, and finish writes it
// a last time and gives up the file. One mutex guards the frame count, the flags and the file, so
// these calls may come from different threads.
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Rounds down to whole frames, so a full file never ends inside one. For two channels a frame is 4
// bytes: 4294967295 - 36 = 4294967259, which rounds down to 4294967256.
uint64_t WavWriter::max_data_bytes(uint16_t channels) {
  uint64_t frame_bytes = uint64_t(channels == 0 ? 1 : channels) * 2;
  return (uint64_t(UINT32_MAX) - 36) / frame_bytes * frame_bytes;
}

std::array<uint8_t, WavWriter::kHeaderBytes> WavWriter::header(uint32_t sample_rate,
                                                               uint16_t channels,
                                                               uint64_t data_bytes) {
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size counts everything after its own field: the 44 header bytes less the first 8,
  // hence 36, plus the data.
  put_u32(&h[4], uint32_t(data_bytes + 36));
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], channels);
  put_u32(&h[24], sample_rate);
  // Bytes per second, multiplied in 64 bits before narrowing: 48000 Hz in stereo gives 192000,
  // with 4 bytes per frame in the next field.
  put_u32(&h[28], uint32_t(uint64_t(sample_rate) * channels * 2));
  put_u16(&h[32], uint16_t(channels * 2));
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], uint32_t(data_bytes));
  return h;
}

Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::string& path,
                                                     uint32_t sample_rate, uint16_t channels,
                                                     Options options) {
  auto file = OutputFile::create(path, 0600);
  if (!file) return fail(AppError::msg(file_error(fmt::format("could not create {}", path), file.error())));
  return create(std::move(*file), sample_rate, channels, std::move(options));
}

Result<std::unique_ptr<WavWriter>> WavWriter::create(OutputFile file, uint32_t sample_rate,
                                                     uint16_t channels, Options options) {
  std::string path = file.target();
  auto h = header(sample_rate, channels, 0);
  if (int err = write_all(file.fd(), h.data(), h.size()); err != 0) {
    return fail(AppError::msg(fmt::format("could not open {}: {}", path, std::strerror(err))));
  }
  // Publishing waits until the header is written, so the target's name never shows a file without
  // one.
  if (options.publish == Options::Publish::at_create) {
    if (auto published = file.publish(); !published) {
      return fail(AppError::msg(file_error(fmt::format("could not create {}", path), published.error())));
    }
  }
  // Replacing 0 here leaves append with a single limit to compare against.
  if (options.limit_bytes == 0) options.limit_bytes = max_data_bytes(channels);
  return std::unique_ptr<WavWriter>(
      new WavWriter(std::move(file), path, sample_rate, channels, std::move(options)));
}

WavWriter::WavWriter(OutputFile file, std::string path, uint32_t sample_rate, uint16_t channels,
                     Options options)
    : file_(std::move(file)),
      sample_rate_(sample_rate),
      channels_(channels == 0 ? 1 : channels),
      path_(std::move(path)),
      options_(std::move(options)) {}

Status WavWriter::append(std::span<const int16_t> samples) {
  if (samples.empty()) return {};
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) put_u16(&bytes[2 * i], uint16_t(samples[i]));

  bool hit_limit = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || limit_reached_) return {};
    uint64_t frame_bytes = uint64_t(channels_) * 2;
    uint64_t written = uint64_t(frames_) * frame_bytes;
    uint64_t room = options_.limit_bytes > written ? options_.limit_bytes - written : 0;
    // Samples that don't fill a frame are dropped, since a partial frame would shift the channels
    // of all later data. Five stereo samples are 10 bytes, of which 8 are kept.
    size_t take = bytes.size() - bytes.size() % frame_bytes;
    // An exact fit also counts as reaching the limit; a longer block is cut to the room left.
    if (take >= room) {
      take = size_t(room);
      hit_limit = true;
    }
    // Taken before the write, this is the offset that a failed write is rolled back to.
    off_t end = off_t(kHeaderBytes + written);
    int fd = file_->fd();
    if (int err = take > 0 ? write_all(fd, bytes.data(), take) : 0; err != 0) {
      // Drop a partial write so the data stays whole frames after the header.
      if (::ftruncate(fd, end) == 0) ::lseek(fd, end, SEEK_SET);
      if (options_.out) {
        options_.out->print(
            Json{{"type", "record-warning"},
                 {"message", fmt::format("a write to the recording failed: {}",
                                         std::strerror(err))}});
      }
      return fail(AppError::io(std::strerror(err)));
    }
    // Counted only after the whole write succeeded, so the header never describes bytes that were
    // rolled back.
    frames_ += int64_t(take / frame_bytes);
    if (hit_limit) {
      limit_reached_ = true;
      if (options_.out) {
        options_.out->print(Json{
            {"type", "record-warning"},
            {"message",
             "the recording reached 4 GB, the largest size a WAV file can describe, so it "
             "was stopped there."}});
      }
    }
  }
  // The mutex is released by now, so the callback may call finish() or frames(), which lock it
  // again. Later appends return early on limit_reached_, which keeps this to one call.
  if (hit_limit && options_.on_limit) options_.on_limit();
  return {};
}

// The caller holds mutex_. Once closed there is no file_ left to write to, so the call does
// nothing and reports success.
int WavWriter::write_header_locked() {
  if (closed_) return 0;
  uint64_t data_bytes = uint64_t(frames_) * channels_ * 2;
  auto h = header(sample_rate_, channels_, data_bytes);
  // pwrite leaves the append position alone; a failed rewrite is retried by the next one.
  return write_all(file_->fd(), h.data(), h.size(), 0);
}

void WavWriter::flush_header() {
  std::lock_guard lock(mutex_);
  (void)write_header_locked();
}

Status WavWriter::finish() {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  int header_err = write_header_locked();
  closed_ = true;
  // Moving the file into a local ends its life with this call on every return path, while closed_
  // keeps later calls away from the empty file_.
  OutputFile file = std::move(*file_);
  file_.reset();
  if (options_.publish == Options::Publish::at_create) {
    // The recording stays whatever happens; its reader repairs the header.
    auto committed = file.commit();
    if (header_err != 0) return fail(AppError::io(std::strerror(header_err)));
    return committed;
  }
  if (header_err != 0) return fail(AppError::io(std::strerror(header_err)));  // `file` removes itself
  return file.commit();
}

int64_t WavWriter::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

}  // namespace bm::helper
