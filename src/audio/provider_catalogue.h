// The constant description of each transcription provider (label, advice,
// models and prices, upload limit, key holder) and the catalogue the settings
// views read through providers_list, so the list and the providers share one
// set of records.
#pragma once

#include <span>
#include <string_view>

#include "audio/transcription_provider.h"
#include "core/json.h"

namespace bm::audio {

// Uploads are never cut for a provider with this limit.
inline constexpr uint64_t kUnlimitedUpload = UINT64_MAX;
inline constexpr uint64_t kUploadLimit24MiB = 25'165'824;
inline constexpr uint64_t kUploadLimit180MiB = 188'743'680;

// The record of each kind.
const ProviderInfo& provider_info_for(TranscribeProviderKind kind);

// The on-device whisper models in catalogue order; the default is the first.
std::span<const SpeechModelInfo> whisper_catalogue();

// The reply of providers_list: local, groq, openai, deepgram (the user's own
// server is offered from their model servers instead). Reads nothing, cannot fail.
Json providers_list();

// A TranscribeProviderKind as an object member with its text.
void serialize_transcribe_provider_field(Json& object, std::string_view key, TranscribeProviderKind kind);
// A Vendor as its id text.
Json serialize_vendor(store::Vendor vendor);

}  // namespace bm::audio
