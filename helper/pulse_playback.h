// Plays 16-bit mono audio to the sound server's default output and waits
// until it has been heard.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "core/app_error.h"
#include "helper/pulse_connection.h"

namespace bm::helper {

// Fails when the server refuses the stream, the connection breaks, or the
// audio has not finished playing by `deadline` (the text then names that).
Status play_pcm16(PulseConnection& connection, std::span<const int16_t> samples, uint32_t rate,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace bm::helper
