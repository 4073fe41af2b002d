// The language a transcription service reports, as the ISO-639-1 code its
// "language" field takes back. OpenAI's and Groq's verbose replies name the
// language in English words ("english"), while the request wants "en".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm::audio {

// A two-letter code (any case) comes back lower-cased; a language name that
// the whisper models report, in any case, gives its code; anything else,
// including languages without a two-letter code (Hawaiian, Cantonese), none.
std::optional<std::string> iso639_1_code(std::string_view reported);

}  // namespace bm::audio
