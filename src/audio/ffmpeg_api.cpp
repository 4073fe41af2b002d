// Opening FFmpeg's libraries by their sonames (the major versions of the
// headers) and filling the function table from them.
#include "audio/ffmpeg_api.h"

#include <cassert>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/loaded_module.h"

namespace bm::audio {

namespace {

struct Loaded {
  std::once_flag once;
  FfmpegApi api;
  std::optional<AppError> error;
  bool ready = false;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

template <class Fn>
Status lookup(const LoadedModule& module, const char* name, Fn*& out) {
  BM_TRY(out, module.function<Fn>(name));
  return {};
}

Status fill(FfmpegApi& api) {
  // Each library is opened with the ones it needs already in: libavutil,
  // then libavcodec, then libavformat. They stay mapped for the process:
  // FFmpeg keeps its log callback and codec tables in them.
  static LoadedModule avutil, avcodec, avformat;
  const std::pair<LoadedModule*, std::string> libraries[] = {
      {&avutil, fmt::format("libavutil.so.{}", LIBAVUTIL_VERSION_MAJOR)},
      {&avcodec, fmt::format("libavcodec.so.{}", LIBAVCODEC_VERSION_MAJOR)},
      {&avformat, fmt::format("libavformat.so.{}", LIBAVFORMAT_VERSION_MAJOR)},
  };
  for (const auto& [module, soname] : libraries) {
    BM_TRY(*module, LoadedModule::open(soname, /*keep_mapped=*/true));
  }
#define BM_FFMPEG_LOOKUP(library, name) \
  if (auto s = lookup(library, #name, api.name); !s) return s;
  BM_FFMPEG_FUNCTIONS(BM_FFMPEG_LOOKUP)
#undef BM_FFMPEG_LOOKUP
  return {};
}

}  // namespace

Result<const FfmpegApi*> load_ffmpeg() {
  Loaded& l = loaded();
  std::call_once(l.once, [&l] {
    FfmpegApi api;
    if (auto s = fill(api); !s) {
      l.error = AppError::msg(fmt::format("FFmpeg could not be loaded: {}", s.error().message()));
      return;
    }
    l.api = api;
    l.ready = true;
  });
  if (!l.ready) return fail(*l.error);
  return &l.api;
}

const FfmpegApi& ff() {
  Loaded& l = loaded();
  assert(l.ready && "FFmpeg is used before load_ffmpeg succeeded");
  return l.api;
}

}  // namespace bm::audio
