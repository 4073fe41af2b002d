// whisper.cpp behind the engine's runtime interface: the speech detector and
// the whisper model loaded from files, run on the CPU, and freed by their
// handles. A build without the whisper.cpp source has none.
#pragma once

#include <memory>

#include "audio/whisper_engine.h"
#include "core/app_error.h"

namespace bm::audio {

// Whether this build has whisper.cpp compiled in.
bool whisper_cpp_built();

struct WhisperCppOptions {
  // Threads of the speech detector. Its network is tiny and runs once per
  // 32 ms window, so more threads mostly add hand-overs between them (see
  // bench/audio_whisper_bench.cpp).
  int detector_threads = 1;
};

// The runtime, or Msg "On-device transcription is not part of this build.
// Choose a cloud service or your own server in Settings → Transcription.".
Result<std::shared_ptr<WhisperRuntime>> whisper_cpp_runtime(WhisperCppOptions options = {});

}  // namespace bm::audio
