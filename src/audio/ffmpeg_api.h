// FFmpeg's libraries, opened on first use rather than linked: a start that
// decodes no audio never loads libavformat, libavcodec and libavutil, nor the
// seventy-odd codec and device libraries they bring, whose symbol lookups
// were half of every start's time before main. The functions the program
// calls are one table, filled once from the libraries of the major versions
// the program was built against.
//
//   BM_TRY(const FfmpegApi* av, load_ffmpeg());   // at an entry point
//   ff().av_packet_unref(packet);                  // anywhere after one
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/crc.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "core/app_error.h"

namespace bm::audio {

// (library, function) for every FFmpeg function the program calls.
#define BM_FFMPEG_FUNCTIONS(X)                                                                         \
  X(avutil, av_malloc)                                                                                 \
  X(avutil, av_free)                                                                                   \
  X(avutil, av_freep)                                                                                  \
  X(avutil, av_strerror)                                                                               \
  X(avutil, av_log_set_callback)                                                                       \
  X(avutil, av_log_format_line2)                                                                       \
  X(avutil, av_dict_get)                                                                               \
  X(avutil, av_dict_set)                                                                               \
  X(avutil, av_dict_free)                                                                              \
  X(avutil, av_frame_alloc)                                                                            \
  X(avutil, av_frame_free)                                                                             \
  X(avutil, av_frame_unref)                                                                            \
  X(avutil, av_sample_fmt_is_planar)                                                                   \
  X(avutil, av_get_packed_sample_fmt)                                                                  \
  X(avutil, av_crc)                                                                                    \
  X(avutil, av_crc_get_table)                                                                          \
  X(avcodec, avcodec_find_decoder)                                                                     \
  X(avcodec, avcodec_get_name)                                                                         \
  X(avcodec, avcodec_alloc_context3)                                                                   \
  X(avcodec, avcodec_free_context)                                                                     \
  X(avcodec, avcodec_parameters_to_context)                                                            \
  X(avcodec, avcodec_open2)                                                                            \
  X(avcodec, avcodec_send_packet)                                                                      \
  X(avcodec, avcodec_receive_frame)                                                                    \
  X(avcodec, av_packet_alloc)                                                                          \
  X(avcodec, av_packet_free)                                                                           \
  X(avcodec, av_packet_unref)                                                                          \
  X(avformat, avformat_alloc_context)                                                                  \
  X(avformat, avformat_open_input)                                                                     \
  X(avformat, avformat_find_stream_info)                                                               \
  X(avformat, avformat_close_input)                                                                    \
  X(avformat, av_read_frame)                                                                           \
  X(avformat, avio_alloc_context)                                                                      \
  X(avformat, avio_context_free)                                                                       \
  X(avformat, avio_size)

struct FfmpegApi {
#define BM_FFMPEG_MEMBER(library, name) decltype(&::name) name = nullptr;
  BM_FFMPEG_FUNCTIONS(BM_FFMPEG_MEMBER)
#undef BM_FFMPEG_MEMBER
};

// Opens the libraries once per process (later calls give the same answer).
// Fails with Msg "FFmpeg could not be loaded: {the loader's reason}".
Result<const FfmpegApi*> load_ffmpeg();

// The table, for code that runs only after load_ffmpeg succeeded (every
// FFmpeg object comes from a call through it).
const FfmpegApi& ff();

}  // namespace bm::audio
