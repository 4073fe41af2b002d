// The engine's steps in their fixed order; every library call goes through
// the runtime, so handles are freed by their owners on every path out.
#include "audio/whisper_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/model_files.h"
#include "core/utf8.h"
#include "search/query_terms.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

// A transcription first passes a speech gate and loads the whisper model only if the gate hears
// something. The detector and the model each live in their own scope, so the two are not held in
// memory together. Cancellation is looked at before the work and after each library call, since
// the calls themselves are not given the flag. The sample limit is the largest 32-bit signed
// count, because the runtime passes lengths on as int.
constexpr size_t kMaxSamples = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// A NUL would end the path early once it is passed on as a C string, so a different file could be
// opened.
bool usable_path(const std::string& path) {
  return utf8_valid(path) && path.find('\0') == std::string::npos;
}

// Whisper's text as UTF-8 (invalid bytes become U+FFFD), trimmed.
std::string clean_segment_text(const std::string& raw) {
  std::string text = utf8_valid(raw) ? raw : search::chars_to_utf8(search::utf8_to_chars(raw));
  return std::string(store::trim_unicode_space(text));
}

}  // namespace

// An empty result is refused, so a detector that measured nothing is not taken for silence.
// Exactly 0 is refused as well, while 1 is allowed.
bool speech_probabilities_valid(std::span<const float> probabilities) {
  if (probabilities.empty()) return false;
  // NaN fails both comparisons, so it is refused too.
  return std::all_of(probabilities.begin(), probabilities.end(), [](float p) { return p > 0.0f && p <= 1.0f; });
}

// One window at 0.5 or above is enough, so a single short word lets the whole slice through.
bool speech_present(std::span<const float> probabilities) {
  return std::any_of(probabilities.begin(), probabilities.end(), [](float p) { return p >= 0.5f; });
}

// Gives 1 for 0 and 32 for 64. Capping before the cast keeps a huge unsigned value from turning
// negative.
int whisper_run_threads(unsigned requested) {
  if (requested == 0) return 1;
  return static_cast<int>(std::min(requested, 32u));
}

// The runtime is used without a null check, so it must be set.
WhisperEngine::WhisperEngine(std::shared_ptr<WhisperRuntime> runtime) : runtime_(std::move(runtime)) {}

Status WhisperEngine::check() { return runtime_->check(); }

Result<bool> WhisperEngine::detect_speech(std::span<const float> samples, const LocalTranscribeParams& params,
                                          const CancelFlag& cancel) {
  // The file is verified before the library gets to parse it.
  BM_TRY_STATUS(verify_model_file(params.detector_path, params.detector));
  const std::string path = params.detector_path.string();
  if (!usable_path(path)) return fail(AppError::msg("The speech detector path is not UTF-8."));
  // Declared outside the block so that the values outlive the detector.
  std::vector<float> probabilities;
  {
    BM_TRY(std::unique_ptr<SpeechDetector> detector, runtime_->load_detector(path));
    BM_TRY(probabilities, detector->probabilities(samples));
  }  // the detector is freed before anything else happens
  if (is_cancelled(cancel)) return fail(AppError::cancelled());
  if (!speech_probabilities_valid(probabilities))
    return fail(AppError::msg("Speech detection returned invalid probabilities. Nothing was transcribed."));
  return speech_present(probabilities);
}

Result<std::vector<TranscriptLine>> WhisperEngine::transcribe(std::span<const float> samples,
                                                              const LocalTranscribeParams& params,
                                                              const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return fail(AppError::cancelled());
  if (samples.empty()) return std::vector<TranscriptLine>{};
  // The length first, so a slice that is too long is never read.
  if (samples.size() > kMaxSamples ||
      std::any_of(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); }))
    return fail(AppError::msg("Speech detection requires finite 16 kHz audio within the supported length."));

  // Without speech the result is an empty list, not an error, and the model is never loaded.
  BM_TRY(bool speech, detect_speech(samples, params, cancel));
  if (!speech) return std::vector<TranscriptLine>{};

  const std::string model_path = params.model_path.string();
  if (!utf8_valid(model_path)) return fail(AppError::msg("the model path is not valid UTF-8"));
  if (model_path.find('\0') != std::string::npos)
    return fail(AppError::msg("whisper.cpp could not load the model: the path holds a NUL byte"));

  WhisperRunParams run;
  run.threads = whisper_run_threads(params.thread_count);
  run.language = params.language;
  run.prompt = params.prompt;
  std::vector<RawWhisperSegment> raw;
  {
    BM_TRY(std::unique_ptr<WhisperModel> model, runtime_->load_model(model_path));
    BM_TRY(raw, model->run(samples, run));
  }
  // A cancel that came during the run discards the finished segments.
  if (is_cancelled(cancel)) return fail(AppError::cancelled());

  std::vector<TranscriptLine> lines;
  lines.reserve(raw.size());
  for (const RawWhisperSegment& segment : raw) {
    // Segments without text, or blank once trimmed, are dropped, so there can be fewer lines than
    // segments.
    if (!segment.text) continue;
    std::string text = clean_segment_text(*segment.text);
    if (text.empty()) continue;
    TranscriptLine line;
    line.text = std::move(text);
    // whisper counts in units of 10 ms.
    line.start_ms = segment.t0 * 10;
    // A t1 of 250 becomes 2,500 ms, counted from the start of the samples passed in.
    line.end_ms = segment.t1 * 10;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace bm::audio
