// The whisper.cpp calls of the engine. whisper.cpp reports why a load failed
// only through its log, so its log goes to ours and the first error line of
// the calling thread (the cause; later ones only say that loading stopped)
// becomes the description in our message. Its C API is
// entered only here, and no exception leaves this file.
#include "audio/whisper_cpp_runtime.h"

#include <fmt/format.h>

#include <string>

#include "core/log.h"
#include "core/utf8.h"

#ifdef BM_HAVE_WHISPER_CPP

#include <whisper.h>

#include <algorithm>
#include <mutex>

namespace bm::audio {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.whisper"); }

// The first error whisper.cpp logged on this thread since it was cleared,
// and the line being built.
thread_local std::string t_first_error;
thread_local std::string t_line;

void on_whisper_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  t_line += text;
  if (t_line.empty() || t_line.back() != '\n') return;
  t_line.pop_back();
  if (level == GGML_LOG_LEVEL_ERROR) {
    if (t_first_error.empty()) t_first_error = t_line;
    logger()->warn("whisper.cpp: {}", t_line);
  } else if (level == GGML_LOG_LEVEL_WARN) {
    logger()->info("whisper.cpp: {}", t_line);
  } else {
    logger()->debug("whisper.cpp: {}", t_line);
  }
  t_line.clear();
}

void route_log_once() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

// What whisper.cpp said first on this thread, without its function prefix.
std::string logged_error(std::string_view fallback) {
  std::string text = t_first_error;
  t_first_error.clear();
  t_line.clear();
  if (auto colon = text.find(": "); colon != std::string::npos && colon < 48 &&
                                    text.find(' ') >= colon)  // "whisper_model_load: ..."
    text.erase(0, colon + 2);
  return text.empty() ? std::string(fallback) : text;
}

// Whether whisper.cpp knows the language, without its error line in the log.
bool whisper_lang_id_quiet(const std::string& name) {
  if (name.empty() || whisper_lang_max_id() < 0) return false;
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    const char* code = whisper_lang_str(id);
    const char* full = whisper_lang_str_full(id);
    if ((code && name == code) || (full && name == full)) return true;
  }
  return false;
}

std::string describe_full_result(int rc) {
  switch (rc) {
    case -2: return "could not compute the log mel spectrogram";
    case -3: return "could not detect the language";
    case -4: return "too many decoders";
    case -5: return "the audio context is too large";
    case -6: return "could not encode the audio";
    case -7: return "could not allocate the decoder cache";
    case -8:
    case -9: return "could not decode";
    default: return logged_error(fmt::format("error {}", rc));
  }
}

// The language as whisper.cpp names it: its code or English name as given,
// else the primary subtag of a tag such as "en-GB". whisper.cpp takes an
// unknown name without complaint and builds a prompt with no language token,
// so an unknown one is refused here.
Result<std::string> whisper_language(const std::string& requested) {
  if (whisper_lang_id_quiet(requested)) return requested;
  std::string primary = ascii_lower(requested.substr(0, requested.find_first_of("-_")));
  if (whisper_lang_id_quiet(primary)) return primary;
  return fail(AppError::msg(fmt::format("whisper.cpp does not know the language \"{}\".", requested)));
}

class CppSpeechDetector final : public SpeechDetector {
 public:
  explicit CppSpeechDetector(whisper_vad_context* ctx) : ctx_(ctx) {}
  ~CppSpeechDetector() override { whisper_vad_free(ctx_); }
  CppSpeechDetector(const CppSpeechDetector&) = delete;
  CppSpeechDetector& operator=(const CppSpeechDetector&) = delete;

  Result<std::vector<float>> probabilities(std::span<const float> samples) override {
    try {
      t_first_error.clear();
      if (!whisper_vad_detect_speech(ctx_, samples.data(), static_cast<int>(samples.size())))
        return fail(AppError::msg(fmt::format("Speech detection failed: {}", logged_error("the detector stopped"))));
      const int n = whisper_vad_n_probs(ctx_);
      const float* probs = whisper_vad_probs(ctx_);
      if (n <= 0 || !probs) return std::vector<float>{};
      return std::vector<float>(probs, probs + n);
    } catch (const std::exception& e) {
      return fail(AppError::msg(fmt::format("Speech detection failed: {}", e.what())));
    }
  }

 private:
  whisper_vad_context* ctx_;
};

class CppWhisperModel final : public WhisperModel {
 public:
  CppWhisperModel(whisper_context* ctx, whisper_state* state) : ctx_(ctx), state_(state) {}
  ~CppWhisperModel() override {
    whisper_free_state(state_);
    whisper_free(ctx_);
  }
  CppWhisperModel(const CppWhisperModel&) = delete;
  CppWhisperModel& operator=(const CppWhisperModel&) = delete;

  Result<std::vector<RawWhisperSegment>> run(std::span<const float> samples,
                                             const WhisperRunParams& run) override {
    try {
      whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
      p.n_threads = run.threads;
      std::string language;
      if (run.language) {  // else whisper's own default, English
        BM_TRY(language, whisper_language(*run.language));
        p.language = language.c_str();
      }
      p.detect_language = false;
      if (run.prompt) p.initial_prompt = run.prompt->c_str();
      p.translate = false;
      p.print_special = false;
      p.print_progress = false;
      p.print_realtime = false;
      p.print_timestamps = false;
      p.vad = false;  // the engine's own speech gate ran already
      t_first_error.clear();
      const int rc = whisper_full_with_state(ctx_, state_, p, samples.data(), static_cast<int>(samples.size()));
      if (rc != 0) return fail(AppError::msg(fmt::format("whisper.cpp failed: {}", describe_full_result(rc))));
      std::vector<RawWhisperSegment> out;
      const int n = whisper_full_n_segments_from_state(state_);
      out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
      for (int i = 0; i < n; ++i) {
        RawWhisperSegment s;
        if (const char* text = whisper_full_get_segment_text_from_state(state_, i)) s.text = text;
        s.t0 = whisper_full_get_segment_t0_from_state(state_, i);
        s.t1 = whisper_full_get_segment_t1_from_state(state_, i);
        out.push_back(std::move(s));
      }
      return out;
    } catch (const std::exception& e) {
      return fail(AppError::msg(fmt::format("whisper.cpp failed: {}", e.what())));
    }
  }

 private:
  whisper_context* ctx_;
  whisper_state* state_;
};

class CppRuntime final : public WhisperRuntime {
 public:
  explicit CppRuntime(WhisperCppOptions options) : options_(options) {}

  Status check() override {
#if defined(__x86_64__)
    // The library is compiled for the x86-64-v3 level; an older processor
    // would stop at its first instruction.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c") ||
        !__builtin_cpu_supports("bmi2"))
      return fail(AppError::msg(
          "On-device transcription needs a processor with AVX2 and FMA, which this one lacks. Choose a cloud "
          "service or your own server in Settings → Transcription."));
#endif
    return {};
  }

  Result<std::unique_ptr<SpeechDetector>> load_detector(const std::string& path) override {
    route_log_once();
    try {
      whisper_vad_context_params p = whisper_vad_default_context_params();
      p.n_threads = std::max(1, options_.detector_threads);
      p.use_gpu = false;
      p.gpu_device = 0;
      t_first_error.clear();
      whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(path.c_str(), p);
      if (!ctx)
        return fail(AppError::msg(
            fmt::format("Could not load the speech detector: {}", logged_error("the file could not be read"))));
      return std::unique_ptr<SpeechDetector>(std::make_unique<CppSpeechDetector>(ctx));
    } catch (const std::exception& e) {
      return fail(AppError::msg(fmt::format("Could not load the speech detector: {}", e.what())));
    }
  }

  Result<std::unique_ptr<WhisperModel>> load_model(const std::string& path) override {
    route_log_once();
    try {
      whisper_context_params p = whisper_context_default_params();
      p.use_gpu = false;  // this build has the CPU back end only
      p.flash_attn = false;
      p.gpu_device = 0;
      p.dtw_token_timestamps = false;
      p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
      p.dtw_n_top = -1;
      p.dtw_aheads = {0, nullptr};
      p.dtw_mem_size = 128u * 1024 * 1024;
      t_first_error.clear();
      whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), p);
      if (!ctx)
        return fail(AppError::msg(
            fmt::format("whisper.cpp could not load the model: {}", logged_error("the file could not be read"))));
      whisper_state* state = whisper_init_state(ctx);
      if (!state) {
        whisper_free(ctx);
        return fail(AppError::msg(fmt::format("whisper.cpp state: {}", logged_error("out of memory"))));
      }
      return std::unique_ptr<WhisperModel>(std::make_unique<CppWhisperModel>(ctx, state));
    } catch (const std::exception& e) {
      return fail(AppError::msg(fmt::format("whisper.cpp could not load the model: {}", e.what())));
    }
  }

 private:
  WhisperCppOptions options_;
};

}  // namespace

bool whisper_cpp_built() { return true; }

Result<std::shared_ptr<WhisperRuntime>> whisper_cpp_runtime(WhisperCppOptions options) {
  return std::shared_ptr<WhisperRuntime>(std::make_shared<CppRuntime>(options));
}

}  // namespace bm::audio

#else

namespace bm::audio {

bool whisper_cpp_built() { return false; }

Result<std::shared_ptr<WhisperRuntime>> whisper_cpp_runtime(WhisperCppOptions) {
  return fail(AppError::msg(
      "On-device transcription is not part of this build. Choose a cloud service or your own server in "
      "Settings → Transcription."));
}

}  // namespace bm::audio

#endif
