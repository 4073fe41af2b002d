// Driving FFmpeg (opened through audio/ffmpeg_input.h): the first audio
// stream, and a send/receive loop in which a packet the decoder refuses is
// damage to skip and AVERROR_EOF the end. Decoders do not agree on how they
// word damage (the AAC decoder answers a broken packet with AVERROR(EPERM),
// not AVERROR_INVALIDDATA), so every refusal but running out of memory is a
// skipped packet, and a file fails only when nothing at all decoded. A
// stretch the decoder could not give back becomes silence of the same length
// (the frames' own timestamps say where each one belongs), so every time
// after a loss stays where it is in the file. Every
// frame is converted to float, averaged to mono and fed to the resampler of
// its rate as it comes, so only the 16 kHz result is ever held whole (a
// stream whose rate changes is resampled a stretch at a time, each at its
// own rate). FFmpeg's decoders follow a change of stream
// parameters themselves, so there is no "reset" request to end a stream on.
#include "audio/decode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "audio/ffmpeg_api.h"
#include "audio/ffmpeg_input.h"
#include "audio/resample.h"
#include "core/file_error.h"
#include "core/log.h"
#include "core/utf8.h"

namespace bm::audio {
namespace {

struct CodecFree {
  void operator()(AVCodecContext* p) const { ff().avcodec_free_context(&p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* p) const { ff().av_frame_free(&p); }
};

// One sample of a frame as float, by the decoder's standard conversion.
template <typename T>
float to_float(T v);
template <> float to_float(uint8_t v) { return static_cast<float>(v) / 128.0f - 1.0f; }
template <> float to_float(int16_t v) { return static_cast<float>(v) / 32768.0f; }
template <> float to_float(int32_t v) { return static_cast<float>(v) / 2147483648.0f; }
template <> float to_float(int64_t v) { return static_cast<float>(v) / 9223372036854775808.0f; }
template <> float to_float(float v) { return v; }
template <> float to_float(double v) { return static_cast<float>(v); }

// What the frames add up to: the 16 kHz output grows frame by frame through
// the resampler, so the recording is never held at its source rate.
struct Accumulator {
  std::vector<float> mono;  // one frame's channel average, reused
  std::vector<float> out;   // 16 kHz
  std::optional<StreamResampler> resampler;
  uint64_t frames = 0;      // mono samples decoded in all
  bool no_rate = false;     // a frame came with no rate to resample it at
  bool all_zero = true;
  uint64_t skipped = 0;   // packets or frames the decoder refused
  int last_refusal = 0;   // its error, for a file where nothing decoded
  // Where in the file the output has reached, in seconds of the stream's
  // clock (none before the first frame): a frame stamped later than this
  // follows a lost stretch. Every container the archive takes starts its
  // clock at zero, but they disagree on where the first sound sits around
  // it (WebM puts Opus's pre-skip before zero, MP3 its encoder delay after
  // it), so a first frame stamped near zero starts the output where it is;
  // one stamped later follows a lost start (a damaged first Ogg page).
  AVRational time_base{0, 1};
  std::optional<double> position;
  // A stamp past where the container says the stream ends is damage in the
  // stamp, not a lost stretch; without a declared end no gap is believed
  // longer than kLongestGapSeconds.
  std::optional<double> declared_end;
  uint64_t filled = 0;  // samples of silence put in for lost stretches
};

// Gaps shorter than this are rounding in the containers' timestamps (a
// millisecond clock, priming and padding), not lost audio.
constexpr double kSmallestGapSeconds = 0.002;
constexpr double kLongestGapSeconds = 600;
// The latest a stream's first sound comes without a loss in front of it:
// MP3's encoder delay reaches 0.14 s at 8 kHz, WMA's decoder delay 0.13 s.
constexpr double kLongestLeadInSeconds = 0.2;

// A refusal of the decoder: damage to skip, or the one failure that no later
// packet can mend.
Status refused(int ret, Accumulator& acc) {
  if (ret == AVERROR(ENOMEM)) return fail(AppError::msg("could not decode the audio: " + av_error_text(ret)));
  acc.all_zero = false;
  ++acc.skipped;
  acc.last_refusal = ret;
  return {};
}

// Adds each channel into the mono run in channel order, then divides: the
// same sum, in the same order, as adding a frame's samples one by one.
template <typename T>
void mix_frame(const AVFrame& frame, int channels, bool planar, Accumulator& acc) {
  const size_t n = static_cast<size_t>(frame.nb_samples);
  acc.mono.resize(n);
  float* out = acc.mono.data();
  bool nonzero = false;
  for (int c = 0; c < channels; ++c) {
    const T* in = reinterpret_cast<const T*>(frame.extended_data[planar ? c : 0]);
    const size_t offset = planar ? 0 : static_cast<size_t>(c);
    const size_t stride = planar ? 1 : static_cast<size_t>(channels);
    if (c == 0) {
      for (size_t i = 0; i < n; ++i) {
        const float v = to_float<T>(in[offset + i * stride]);
        nonzero |= v != 0.0f;
        out[i] = v;
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        const float v = to_float<T>(in[offset + i * stride]);
        nonzero |= v != 0.0f;
        out[i] += v;
      }
    }
  }
  if (channels > 1) {
    const auto divisor = static_cast<float>(channels);
    for (size_t i = 0; i < n; ++i) out[i] /= divisor;
  }
  if (nonzero) acc.all_zero = false;
}

// The frame's samples go to the resampler of its rate. A stream whose rate
// changes is resampled a stretch at a time, each at its own rate.
Status resample_frame(int rate, Accumulator& acc) {
  acc.frames += acc.mono.size();
  if (rate <= 0) {
    acc.no_rate = true;
    return {};
  }
  if (acc.resampler && acc.resampler->rate() != static_cast<uint32_t>(rate)) {
    acc.resampler->finish(acc.out);
    acc.resampler.reset();
  }
  if (!acc.resampler) {
    BM_TRY(StreamResampler made, StreamResampler::create(static_cast<uint32_t>(rate)));
    acc.resampler.emplace(std::move(made));
  }
  acc.resampler->feed(acc.mono, acc.out);
  return {};
}

// Silence for the stretch between where the output has reached and where
// this frame is stamped; then the position moves past the frame.
Status place_frame(const AVFrame& frame, Accumulator& acc) {
  const int rate = frame.sample_rate;
  if (rate <= 0) return {};
  const int64_t ts = frame.best_effort_timestamp;
  std::optional<double> at;
  if (ts != AV_NOPTS_VALUE) at = static_cast<double>(ts) * av_q2d(acc.time_base);
  // A first stamp too far in to be lead silence, yet one that could be a
  // lost start, is reached from zero; one past belief is where the output
  // starts, so later gaps are still measured from it.
  const auto believable_from = [&](double position) {
    return at && (acc.declared_end ? *at <= *acc.declared_end + 1.0 : *at - position <= kLongestGapSeconds);
  };
  if (!acc.position)
    acc.position = at && *at > kLongestLeadInSeconds && believable_from(0.0) ? 0.0 : at.value_or(0.0);
  const bool believable = believable_from(*acc.position);
  if (believable && *at - *acc.position >= kSmallestGapSeconds) {
    const auto missing = static_cast<size_t>(std::llround((*at - *acc.position) * rate));
    acc.mono.assign(missing, 0.0f);
    acc.filled += missing;
    BM_TRY_STATUS(resample_frame(rate, acc));
    *acc.position = *at;
  }
  *acc.position += static_cast<double>(frame.nb_samples) / rate;
  return {};
}

Status take_frame(const AVFrame& frame, Accumulator& acc) {
  // A frame the decoder patched over damage is a damaged packet too.
  if ((frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags) acc.all_zero = false;
  if (frame.nb_samples <= 0) return {};
  BM_TRY_STATUS(place_frame(frame, acc));
  const int channels = std::max(1, frame.ch_layout.nb_channels);
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = ff().av_sample_fmt_is_planar(format) != 0;
  switch (ff().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: mix_frame<uint8_t>(frame, channels, planar, acc); break;
    case AV_SAMPLE_FMT_S16: mix_frame<int16_t>(frame, channels, planar, acc); break;
    case AV_SAMPLE_FMT_S32: mix_frame<int32_t>(frame, channels, planar, acc); break;
    case AV_SAMPLE_FMT_S64: mix_frame<int64_t>(frame, channels, planar, acc); break;
    case AV_SAMPLE_FMT_FLT: mix_frame<float>(frame, channels, planar, acc); break;
    case AV_SAMPLE_FMT_DBL: mix_frame<double>(frame, channels, planar, acc); break;
    default:
      return fail(AppError::msg(fmt::format("could not decode the audio: unsupported sample format {}",
                                            static_cast<int>(format))));
  }
  return resample_frame(frame.sample_rate, acc);
}

// Takes every frame the decoder has ready. EAGAIN and EOF both end the
// round; a damaged frame is skipped.
Status drain(AVCodecContext* codec, AVFrame* frame, Accumulator& acc) {
  for (;;) {
    const int ret = ff().avcodec_receive_frame(codec, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
    // A refusal ends the round: the next packet is the decoder's next chance.
    if (ret < 0) return refused(ret, acc);
    Status took = take_frame(*frame, acc);
    ff().av_frame_unref(frame);
    if (!took) return took;
  }
}

// Room for the whole 16 kHz output up front when the container tells its
// length, so a long recording is not copied (and briefly held twice) as the
// list grows. Only a hint: a length no codec could fit in the file is
// ignored, and so is a failure.
void reserve_output(AVFormatContext& format, int rate, Accumulator& acc) {
  constexpr double kMaxSamplesPerByte = 256;
  if (format.duration <= 0 || rate <= 0) return;
  const double seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
  const int64_t bytes = ff().avio_size(format.pb);
  if (bytes <= 0 || seconds * rate > kMaxSamplesPerByte * static_cast<double>(bytes)) return;
  try {
    acc.out.reserve(static_cast<size_t>(seconds * kTargetRate * 1.01 + 4096));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

std::optional<std::string> audio_format_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!utf8_valid(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Result<DecodedAudio> open_audio_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(bm::file_error(errno ? errno : ENOENT, path.string()));
  const auto hint = audio_format_hint(path);
  return decode_audio_16k_mono(in, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
}

namespace {

Result<DecodedAudio> decode_stream(std::istream& source, std::optional<std::string_view> hint) {
  BM_TRY(FormatInput format, FormatInput::open(source, hint));
  if (int ret = ff().avformat_find_stream_info(format.get(), nullptr); ret < 0)
    return fail(unreadable_audio(ret, format.source_failed()));

  int stream_index = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      stream_index = static_cast<int>(i);
      break;
    }
  }
  if (stream_index < 0) return fail(AppError::msg("the file holds no audio track"));
  AVStream* stream = format->streams[stream_index];

  const AVCodec* decoder = ff().avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder)
    return fail(AppError::msg(fmt::format("no decoder for this audio: {}",
                                          ff().avcodec_get_name(stream->codecpar->codec_id))));
  std::unique_ptr<AVCodecContext, CodecFree> codec(ff().avcodec_alloc_context3(decoder));
  if (!codec) return fail(AppError::msg("no decoder for this audio: out of memory"));
  if (int ret = ff().avcodec_parameters_to_context(codec.get(), stream->codecpar); ret < 0)
    return fail(AppError::msg("no decoder for this audio: " + av_error_text(ret)));
  codec->pkt_timebase = stream->time_base;
  // A FLAC frame carries a CRC, and checking it is the only way a damaged
  // frame of silence is noticed: unchecked, a flipped bit can decode as
  // zeros. The check is ours (below), not the decoder's, which would drop
  // the whole frame: most of a damaged frame still decodes to its sound.
  const bool flac = stream->codecpar->codec_id == AV_CODEC_ID_FLAC;
  if (int ret = ff().avcodec_open2(codec.get(), decoder, nullptr); ret < 0)
    return fail(AppError::msg("no decoder for this audio: " + av_error_text(ret)));

  Accumulator acc;
  acc.time_base = stream->time_base;
  if (format->duration > 0) {
    const int64_t start = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
    acc.declared_end = static_cast<double>(start + format->duration) / AV_TIME_BASE;
  }
  reserve_output(*format.get(), stream->codecpar->sample_rate, acc);
  std::unique_ptr<AVPacket, PacketFree> packet(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(ff().av_frame_alloc());
  if (!packet || !frame) return fail(AppError::msg("could not decode the audio: out of memory"));

  for (;;) {
    const int ret = ff().av_read_frame(format.get(), packet.get());
    if (ret == AVERROR_EOF) break;
    if (ret < 0) return fail(AppError::msg("audio stream ended badly: " + av_error_text(ret)));
    if (packet->stream_index != stream_index) {
      ff().av_packet_unref(packet.get());
      continue;
    }
    // A whole FLAC frame, its CRC-16 included, sums to zero.
    if (flac && packet->size > 0 &&
        ff().av_crc(ff().av_crc_get_table(AV_CRC_16_ANSI), 0, packet->data, static_cast<size_t>(packet->size)) != 0)
      acc.all_zero = false;
    const int sent = ff().avcodec_send_packet(codec.get(), packet.get());
    ff().av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) BM_TRY_STATUS(refused(sent, acc));
    BM_TRY_STATUS(drain(codec.get(), frame.get(), acc));
  }
  // The end: let the decoder hand over what it still holds.
  if (int ret = ff().avcodec_send_packet(codec.get(), nullptr); ret < 0 && ret != AVERROR_EOF)
    return fail(AppError::msg("could not decode the audio: " + av_error_text(ret)));
  BM_TRY_STATUS(drain(codec.get(), frame.get(), acc));

  if (acc.skipped > 0)
    log::get("brindlemoor.audio")
        ->warn("skipped damaged audio packets count={} last_error={}", acc.skipped, av_error_text(acc.last_refusal));
  if (acc.filled > 0) log::get("brindlemoor.audio")->warn("filled lost audio with silence samples={}", acc.filled);
  if (acc.frames == 0) {
    if (acc.skipped > 0)
      return fail(AppError::msg("could not decode the audio: " + av_error_text(acc.last_refusal)));
    return fail(AppError::msg("the audio file decoded to nothing"));
  }
  if (acc.no_rate) return fail(AppError::msg("the audio file declares no sample rate"));
  acc.resampler->finish(acc.out);
  return DecodedAudio{std::move(acc.out), acc.all_zero};
}

}  // namespace

Result<DecodedAudio> decode_audio_16k_mono(std::istream& source,
                                           std::optional<std::string_view> hint) {
  // Everything is held in memory; a recording too long for it fails like a
  // damaged one instead of ending the program.
  try {
    return decode_stream(source, hint);
  } catch (const std::bad_alloc&) {
    return fail(AppError::msg("could not decode the audio: out of memory"));
  }
}

}  // namespace bm::audio
