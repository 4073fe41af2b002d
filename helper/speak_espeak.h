// The speech engine of the "speak" subcommand: espeak-ng in synchronous mode,
// its voices, and synthesis that hands over 16-bit audio chunks and the word
// events with their places in the text.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::helper {

struct SpeechVoice {
  std::string id;        // espeak's identifier, e.g. "gmw/en-US"
  std::string name;
  std::string language;  // the first language the voice speaks
  int gender = 0;        // 0 unspecified, 1 male, 2 female
};

// A word about to be spoken: the sample it starts at, and its place in the
// text as espeak counts it (code points, the first one at 1).
struct SpokenWord {
  int64_t sample = 0;
  int position = 0;
  int length = 0;
};

class SpeechEngine {
 public:
  // The process's engine, initialised on first use.
  static Result<SpeechEngine*> get();

  int sample_rate() const { return sample_rate_; }
  std::vector<SpeechVoice> voices() const;
  // Selects an installed voice by identifier; false when none has it.
  bool select_voice(const std::string& id);
  // rate on the 0..1 scale where 0.5 is normal speech; pitch as a multiplier of
  // the voice's own (1.0 = unchanged).
  void set_rate(double rate);
  void set_pitch(double multiplier);

  // Speaks `utf8`. on_audio gets each chunk and returns false to abandon the
  // rest; on_word gets each word as it is reached. Fails on an engine error.
  Status synthesize(std::string_view utf8,
                    const std::function<bool(std::span<const int16_t>)>& on_audio,
                    const std::function<void(const SpokenWord&)>& on_word);

 private:
  explicit SpeechEngine(int sample_rate) : sample_rate_(sample_rate) {}
  int sample_rate_;
};

// The engine's speaking rate in words per minute for a rate on the 0..1 scale:
// 0 the slowest, 0.5 the engine's normal, 1 the fastest; outside values clamp.
int words_per_minute(double rate);
// The engine's pitch (0..100, 50 normal) for a multiplier of the normal pitch.
int engine_pitch(double multiplier);

}  // namespace bm::helper
