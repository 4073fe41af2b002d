// FFmpeg input over a std::istream: read and seek callbacks that keep the
// stream's failure bits out of the way, a 64 KiB buffer, and the extension
// hint handed to the probe as a file name.
#include "audio/ffmpeg_input.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "audio/ffmpeg_api.h"
#include "core/log.h"

namespace bm::audio {
namespace {

constexpr int kIoBuffer = 64 * 1024;

struct StreamIo {
  std::istream* in;
  int64_t size = -1;  // learnt on the first size query
  bool failed = false;  // a read of the source failed
};

int read_cb(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<StreamIo*>(opaque);
  io->in->read(reinterpret_cast<char*>(buf), size);
  const std::streamsize got = io->in->gcount();
  if (got > 0) return static_cast<int>(got);
  if (io->in->bad()) {
    io->failed = true;
    return AVERROR(EIO);
  }
  return AVERROR_EOF;
}

int64_t seek_cb(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<StreamIo*>(opaque);
  std::istream& in = *io->in;
  in.clear(in.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
  if (whence & AVSEEK_SIZE) {
    if (io->size < 0) {
      const auto here = in.tellg();
      in.seekg(0, std::ios::end);
      const auto end = in.tellg();
      in.seekg(here);
      if (end < 0 || !in) {
        in.clear(in.rdstate() & ~std::ios::failbit);
        return -1;
      }
      io->size = static_cast<int64_t>(end);
    }
    return io->size;
  }
  std::ios::seekdir dir = std::ios::beg;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: dir = std::ios::beg; break;
    case SEEK_CUR: dir = std::ios::cur; break;
    case SEEK_END: dir = std::ios::end; break;
    default: return AVERROR(EINVAL);
  }
  in.seekg(offset, dir);
  if (!in) {
    in.clear(in.rdstate() & ~std::ios::failbit);
    return AVERROR(EIO);
  }
  return static_cast<int64_t>(in.tellg());
}

struct IoContextFree {
  void operator()(AVIOContext* p) const {
    if (!p) return;
    ff().av_freep(&p->buffer);
    ff().avio_context_free(&p);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* p) const { ff().avformat_close_input(&p); }
};

// An RF64 file whose ds64 chunk still says it holds no data: the writer
// never came back to fill in the sizes (a recorder writing to a pipe leaves
// it so). Its data runs to the end of the file, and the WAV reader is told
// to read it all instead of the nothing the header claims. The source is
// left where it was.
bool unfinished_rf64(std::istream& in) {
  const auto here = in.tellg();
  char head[36] = {};
  in.read(head, sizeof head);
  const bool whole = in.gcount() == static_cast<std::streamsize>(sizeof head);
  in.clear(in.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
  in.seekg(here);
  if (!whole || std::memcmp(head, "RF64", 4) != 0 || std::memcmp(head + 12, "ds64", 4) != 0) return false;
  uint64_t data_size = 0;
  std::memcpy(&data_size, head + 28, 8);  // after the RIFF size; little-endian like the host
  return data_size == 0;
}

}  // namespace

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(err, buf, sizeof buf);
  return buf;
}

AppError unreadable_audio(int err, bool source_failed) {
  if (!source_failed && err != AVERROR(ENOMEM)) return AppError::msg(std::string(kDamagedOrNotAudioText));
  return AppError::msg("could not read the audio: " + av_error_text(err));
}

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    ff().av_log_set_callback([](void* avcl, int level, const char* format, va_list args) {
      if (level > AV_LOG_WARNING) return;
      char line[512];
      int prefix = 1;
      ff().av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
      std::string_view text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      if (auto logger = log::get("brindlemoor.audio")) logger->debug("ffmpeg: {}", text);
    });
  });
}

// Member order is the release order in reverse: the container closes before
// the I/O context it reads through, and that before the stream adapter.
struct FormatInput::State {
  StreamIo io;
  std::unique_ptr<AVIOContext, IoContextFree> avio;
  std::unique_ptr<AVFormatContext, FormatFree> format;
};

FormatInput::FormatInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
FormatInput::FormatInput(FormatInput&&) noexcept = default;
FormatInput& FormatInput::operator=(FormatInput&&) noexcept = default;
FormatInput::~FormatInput() = default;
AVFormatContext* FormatInput::get() const { return state_->format.get(); }
bool FormatInput::source_failed() const { return state_->io.failed; }

Result<FormatInput> FormatInput::open(std::istream& source, std::optional<std::string_view> hint) {
  if (auto av = load_ffmpeg(); !av) return fail(AppError::msg("could not read the audio: " + av.error().message()));
  route_ffmpeg_log();
  auto state = std::make_unique<State>();
  state->io.in = &source;
  auto* buffer = static_cast<unsigned char*>(ff().av_malloc(kIoBuffer));
  if (!buffer) return fail(AppError::msg("could not read the audio: out of memory"));
  state->avio.reset(ff().avio_alloc_context(buffer, kIoBuffer, 0, &state->io, read_cb, nullptr, seek_cb));
  if (!state->avio) {
    ff().av_free(buffer);
    return fail(AppError::msg("could not read the audio: out of memory"));
  }

  // The hint travels as a file name: probing weighs its extension but the
  // content still wins, so a misnamed file is read as what it is.
  const std::string probe_name = hint && !hint->empty() ? fmt::format("audio.{}", *hint) : "";
  AVFormatContext* raw_format = ff().avformat_alloc_context();
  if (!raw_format) return fail(AppError::msg("could not read the audio: out of memory"));
  raw_format->pb = state->avio.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  if (unfinished_rf64(source)) ff().av_dict_set(&options, "ignore_length", "1", 0);
  const int ret = ff().avformat_open_input(&raw_format, probe_name.c_str(), nullptr, &options);
  ff().av_dict_free(&options);
  if (ret < 0) return fail(unreadable_audio(ret, state->io.failed));
  state->format.reset(raw_format);
  return FormatInput(std::move(state));
}

}  // namespace bm::audio
