// The header-only probe of an imported audio file: FFmpeg's container probe
// without avformat_find_stream_info, so nothing is decoded and no duration is
// guessed from the bit rate; only what the headers state counts.
#include "ingest/audio_probe.h"

#include <cmath>
#include <fstream>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "audio/decode.h"
#include "audio/ffmpeg_api.h"
#include "audio/ffmpeg_input.h"
#include "ingest/import_classify.h"

namespace bm::ingest {
namespace {

std::vector<AudioTag> tags_of(const AVDictionary* dict) {
  std::vector<AudioTag> tags;
  const AVDictionaryEntry* e = nullptr;
  while ((e = audio::ff().av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
    tags.push_back(AudioTag{e->key ? e->key : "", e->value ? e->value : ""});
  return tags;
}

}  // namespace

AudioProbe probe_audio_file(const std::filesystem::path& path) {
  AudioProbe probe;
  std::ifstream in(path, std::ios::binary);
  if (!in) return probe;
  const auto hint = lowercase_extension(path);
  auto format = audio::FormatInput::open(in, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  if (!format) return probe;
  AVFormatContext* ctx = format->get();

  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      stream = ctx->streams[i];
      break;
    }
  }
  // A stream's duration is set at open only when the headers state it (a
  // sample count, a Xing/Info frame count, a sample table), in the stream's
  // own time base (1/rate, or a multiple of it for MP3, whose rate is known
  // only once packets are parsed). Estimates from the bit rate come from
  // avformat_find_stream_info, which is never called.
  if (stream && stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
      stream->time_base.num > 0 && stream->time_base.den > 0) {
    const double seconds = static_cast<double>(stream->duration) * stream->time_base.num /
                           stream->time_base.den;
    probe.duration_ms = std::llround(seconds * 1000.0);
  }

  // A tag block in front of the audio (ID3v2) lands in the container's
  // metadata; Ogg keeps its comments on the stream.
  probe.capture_ms = capture_time_from_tags(tags_of(ctx->metadata));
  if (!probe.capture_ms && stream) probe.capture_ms = capture_time_from_tags(tags_of(stream->metadata));
  return probe;
}

}  // namespace bm::ingest
