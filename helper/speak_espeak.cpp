// SpeechEngine over espeak-ng's synchronous interface.
#include "helper/speak_espeak.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace bm::helper {
namespace {

struct SynthCall {
  const std::function<bool(std::span<const int16_t>)>* on_audio;
  const std::function<void(const SpokenWord&)>* on_word;
};

int synth_callback(short* wav, int count, espeak_EVENT* events) {
  int abandon = 0;
  for (espeak_EVENT* e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    auto* call = static_cast<SynthCall*>(e->user_data);
    if (!call) continue;
    if (e->type == espeakEVENT_WORD) {
      (*call->on_word)(SpokenWord{e->sample, e->text_position, e->length});
    }
  }
  if (wav && count > 0 && events && events->user_data) {
    auto* call = static_cast<SynthCall*>(events->user_data);
    if (!(*call->on_audio)(std::span<const int16_t>(wav, size_t(count)))) abandon = 1;
  }
  return abandon;
}

// espeak-ng makes an audio device of its own when it starts, even in its
// synchronous mode, and that device connects to the sound server, waiting up
// to 30 s for one that is stalled. The helper never plays through it (audio
// comes back through the callback; a preview is played by pulse_playback
// within its own deadline), so while espeak-ng starts the server address
// names no server, it takes its silent fallback at once, and the address is
// put back. Runs before the helper starts any thread that reads it.
class NoSoundServerWhileStarting {
 public:
  NoSoundServerWhileStarting() {
    if (const char* v = std::getenv(kVariable)) saved_ = v;
    ::setenv(kVariable, "unix:/dev/null/brindlemoor-no-server", 1);
  }
  ~NoSoundServerWhileStarting() {
    if (saved_) {
      ::setenv(kVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  NoSoundServerWhileStarting(const NoSoundServerWhileStarting&) = delete;
  NoSoundServerWhileStarting& operator=(const NoSoundServerWhileStarting&) = delete;

 private:
  static constexpr const char* kVariable = "PULSE_SERVER";
  std::optional<std::string> saved_;
};

}  // namespace

Result<SpeechEngine*> SpeechEngine::get() {
  static std::once_flag once;
  static SpeechEngine* engine = nullptr;
  std::call_once(once, [] {
    int rate = 0;
    {
      NoSoundServerWhileStarting no_server;
      rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, 0);
    }
    if (rate > 0) {
      espeak_SetSynthCallback(synth_callback);
      engine = new SpeechEngine(rate);
    }
  });
  if (!engine) return fail(AppError::msg("the speech engine could not start"));
  return engine;
}

std::vector<SpeechVoice> SpeechEngine::voices() const {
  std::vector<SpeechVoice> out;
  const espeak_VOICE** list = espeak_ListVoices(nullptr);
  for (size_t i = 0; list && list[i]; ++i) {
    const espeak_VOICE* v = list[i];
    SpeechVoice voice;
    voice.id = v->identifier ? v->identifier : "";
    voice.name = v->name ? v->name : voice.id;
    // languages: a priority byte, then the language, then further pairs.
    if (v->languages && v->languages[0] != '\0') voice.language = v->languages + 1;
    voice.gender = v->gender;
    out.push_back(std::move(voice));
  }
  return out;
}

bool SpeechEngine::select_voice(const std::string& id) {
  const espeak_VOICE** list = espeak_ListVoices(nullptr);
  for (size_t i = 0; list && list[i]; ++i) {
    if (list[i]->identifier && id == list[i]->identifier) {
      return espeak_SetVoiceByName(list[i]->identifier) == EE_OK;
    }
  }
  return false;
}

int words_per_minute(double rate) {
  double r = std::clamp(rate, 0.0, 1.0);
  double wpm = r <= 0.5 ? espeakRATE_MINIMUM + (espeakRATE_NORMAL - espeakRATE_MINIMUM) * r / 0.5
                        : espeakRATE_NORMAL + (espeakRATE_MAXIMUM - espeakRATE_NORMAL) * (r - 0.5) / 0.5;
  return int(std::lround(wpm));
}

int engine_pitch(double multiplier) {
  return int(std::lround(std::clamp(50.0 * multiplier, 0.0, 100.0)));
}

void SpeechEngine::set_rate(double rate) { espeak_SetParameter(espeakRATE, words_per_minute(rate), 0); }

void SpeechEngine::set_pitch(double multiplier) {
  espeak_SetParameter(espeakPITCH, engine_pitch(multiplier), 0);
}

Status SpeechEngine::synthesize(std::string_view utf8,
                                const std::function<bool(std::span<const int16_t>)>& on_audio,
                                const std::function<void(const SpokenWord&)>& on_word) {
  SynthCall call{&on_audio, &on_word};
  std::string text(utf8);
  espeak_ERROR err = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, &call);
  if (err != EE_OK) return fail(AppError::msg("the speech engine could not read the text"));
  espeak_Synchronize();
  return {};
}

}  // namespace bm::helper
