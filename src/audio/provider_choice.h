// Which transcription provider a note's job uses: the source's own choice
// when it names a provider exactly, else the setting; for the user's own
// server, the chosen server checked before anything is built or sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "audio/transcription_provider.h"
#include "store/endpoints.h"
#include "store/settings.h"
#include "store/sources.h"

namespace bm::audio {

struct ProviderChoice {
  TranscribeProviderKind kind = TranscribeProviderKind::Local;
  // The user's own server only: the chosen server and its checked address.
  std::optional<store::ModelEndpoint> endpoint;
  std::optional<store::endpoints::EndpointAddress> address;
};

// Builds the provider of a choice; a kind this build cannot run is an error.
using ProviderFactory = std::function<Result<std::shared_ptr<TranscriptionProvider>>(const ProviderChoice&)>;

// The source config's "transcribe_provider" when it is one of the five texts
// exactly, else the setting transcribeProvider. For the own server: Msg "No
// server is chosen for transcription..." without a chosen server, the
// address check's error, or Msg "The last check found no speech support at
// {authority}..." when the last check of this address found none.
Result<ProviderChoice> choose_provider(const store::Source& source, const store::Settings& settings);

}  // namespace bm::audio
