// Reading a note aloud with a Deepgram voice: the lines cut into speech
// parts of at most 2,000 characters, each part spoken at /v1/speak, the
// answers joined into one 24 kHz WAV, and that WAV sent to /v1/listen to
// learn when each line starts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/word_timing.h"
#include "core/app_error.h"
#include "net/http_client.h"

namespace bm::audio {

inline constexpr size_t kSpeechPartChars = 2000;

// The texts sent to /v1/speak, in order: long lines cut at sentence ends
// (or every 2,000 characters), pieces joined by "\n" while they fit.
std::vector<std::string> cut_speech_parts(std::span<const ReadingLine> lines);

// One WAV (mono 16-bit at 24,000 Hz) holding the sound of every piece in
// order; a piece is refused unless it is a RIFF/WAVE with a data chunk.
Result<std::string> join_wav_pieces(std::span<const std::string> pieces);

// (done, total, label) as the narrate job shows it.
using ReadingProgress = std::function<void(int64_t done, int64_t total, const std::string& label)>;

struct CloudReading {
  std::string wav;
  std::vector<LineStart> starts;
};

// The client of a reading: redirects followed, 30 s to connect, and a
// transfer that stays below 1 byte/s for a minute is given up (the whole
// reading has no time limit of its own, so a silent service must not hold
// the narrate worker for ever).
net::ClientOptions deepgram_reading_client_options();

// Speaks every part, joins them, times the joined reading and aligns the
// lines. Every failure is a Msg with the service's words where it gave some.
Result<CloudReading> speak_with_deepgram(const net::HttpClient& client, std::string_view base, std::string_view key,
                                         std::string_view voice, std::span<const ReadingLine> lines,
                                         const ReadingProgress& progress);

}  // namespace bm::audio
