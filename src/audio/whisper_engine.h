// The on-device engine: what the local provider hands it (LocalEngine,
// LocalTranscribeParams) and WhisperEngine, the steps of one transcription
// (speech gate, model load, whisper run, segment reading) written once over a
// small WhisperRuntime, so the real whisper.cpp and a scripted stand-in in the
// tests run exactly the same logic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/model_catalogue.h"
#include "audio/transcript_line.h"
#include "audio/transcription_provider.h"
#include "core/app_error.h"

namespace bm::audio {

// What the provider hands the engine. There is no Core ML encoder on this
// platform, so nothing about one crosses here.
struct LocalTranscribeParams {
  std::filesystem::path model_path;
  std::filesystem::path detector_path;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  unsigned thread_count = 1;
  ModelPin detector;  // the detector's pin, checked again before it is loaded
};

// Two operations, in this order: is the engine usable here, then one
// transcription of raw 16 kHz mono samples. Nothing is kept between calls.
class LocalEngine {
 public:
  virtual ~LocalEngine() = default;
  virtual Status check() = 0;
  virtual Result<std::vector<TranscriptLine>> transcribe(std::span<const float> samples,
                                                         const LocalTranscribeParams& params,
                                                         const CancelFlag& cancel) = 0;
};

// One run of whisper over the samples.
struct WhisperRunParams {
  int threads = 1;  // already capped
  std::optional<std::string> language;  // none: whisper's default, English
  std::optional<std::string> prompt;
};

// One segment as whisper gives it: raw text bytes (none when whisper has
// none) and times in whisper's units of 10 ms.
struct RawWhisperSegment {
  std::optional<std::string> text;
  int64_t t0 = 0;
  int64_t t1 = 0;
};

// A loaded speech detector: the speech probability of each window.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual Result<std::vector<float>> probabilities(std::span<const float> samples) = 0;
};

// A loaded whisper model with its state.
class WhisperModel {
 public:
  virtual ~WhisperModel() = default;
  virtual Result<std::vector<RawWhisperSegment>> run(std::span<const float> samples,
                                                     const WhisperRunParams& params) = 0;
};

// The library underneath: whisper.cpp in the program. Paths are checked
// UTF-8 without NUL bytes when they get here. Freeing is the handles' own.
class WhisperRuntime {
 public:
  virtual ~WhisperRuntime() = default;
  virtual Status check() = 0;
  virtual Result<std::unique_ptr<SpeechDetector>> load_detector(const std::string& path) = 0;
  virtual Result<std::unique_ptr<WhisperModel>> load_model(const std::string& path) = 0;
};

// Every probability finite, above 0 and at most 1, and at least one of them.
bool speech_probabilities_valid(std::span<const float> probabilities);
// Some window at least 0.5. Only meaningful for valid probabilities.
bool speech_present(std::span<const float> probabilities);

// The thread count a whisper run gets from the requested one: 1 for 0, at
// most 32.
int whisper_run_threads(unsigned requested);

class WhisperEngine final : public LocalEngine {
 public:
  explicit WhisperEngine(std::shared_ptr<WhisperRuntime> runtime);
  Status check() override;
  Result<std::vector<TranscriptLine>> transcribe(std::span<const float> samples, const LocalTranscribeParams& params,
                                                 const CancelFlag& cancel) override;

 private:
  // Ok(true) when the detector hears speech anywhere in the samples.
  Result<bool> detect_speech(std::span<const float> samples, const LocalTranscribeParams& params,
                             const CancelFlag& cancel);

  std::shared_ptr<WhisperRuntime> runtime_;
};

}  // namespace bm::audio
