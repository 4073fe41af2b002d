// Plays 16-bit mono audio to the sound server's default output and waits
// until it has been heard, for as long as the server keeps answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "helper/pulse_connection.h"

namespace bm::helper {

enum class PlaybackEnd {
  Played,
  // The server refused the stream, the connection broke, or the server left
  // a question unanswered for kPulseAnswerTimeout (frozen mid-playback).
  ServerGone,
  // The server kept answering, but the audio had not finished by the deadline.
  OutOfTime,
};

PlaybackEnd play_pcm16(PulseConnection& connection, std::span<const int16_t> samples, uint32_t rate,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace bm::helper
