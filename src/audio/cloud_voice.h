// The pieces of a reading by a Deepgram voice that are shared with Deepgram
// transcription: the voice used when none is chosen, and the builder of every
// Deepgram request (its privacy query pair first, the key in its header).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace bm::audio {

inline constexpr std::string_view kDefaultCloudVoice = "aura-2-arcas-en";

// The narrateVoiceCloud setting when it is set (even empty), else the default voice.
std::string cloud_voice_or_default(const std::optional<std::string>& setting);

// An unsent POST to base + path (joined as they are) with the query
// mip_opt_out=true and the header Authorization "Token {key}", marked secret.
// Callers add further query pairs after it, then the body.
net::Request deepgram_endpoint(std::string_view base, std::string_view path, std::string_view key);

}  // namespace bm::audio
