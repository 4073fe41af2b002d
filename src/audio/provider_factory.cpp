// Providers of the program.
#include "audio/provider_factory.h"

#include <fmt/format.h>

#include "audio/cloud_providers.h"
#include "audio/local_whisper.h"
#include "audio/own_server_transcription.h"
#include "audio/provider_catalogue.h"

namespace bm::audio {

// Returns a function that builds a fresh back end for each choice it is given. It owns its copy of
// the addresses and a share of the secret store, so it can outlive the caller and be called
// repeatedly. An own-server choice must carry both endpoint and address, as choose_provider leaves
// it; anything less is an error, not a crash.
ProviderFactory program_provider_factory(std::shared_ptr<store::SecretStore> secrets, CloudAddresses addresses) {
  return [secrets = std::move(secrets), addresses = std::move(addresses)](
             const ProviderChoice& choice) -> Result<std::shared_ptr<TranscriptionProvider>> {
    switch (choice.kind) {
      case TranscribeProviderKind::Openai:
        return std::make_shared<OpenAiTranscriptionProvider>(secrets, addresses.openai);
      case TranscribeProviderKind::Groq:
        return std::make_shared<GroqTranscriptionProvider>(secrets, addresses.groq);
      case TranscribeProviderKind::Deepgram:
        return std::make_shared<DeepgramTranscriptionProvider>(secrets, addresses.deepgram);
      case TranscribeProviderKind::OwnServer:
        // The choice checked the server before anything is built.
        if (choice.endpoint && choice.address)
          return std::make_shared<OwnServerTranscriptionProvider>(*choice.endpoint, *choice.address, secrets);
        return fail(AppError::msg("No server is chosen for transcription. Pick one in Settings → Transcription."));
      case TranscribeProviderKind::Local:
        return program_local_whisper_provider();
    }
    // Catches a kind that has no case above. Its label comes from the catalogue, so such a kind
    // still needs a record there.
    return fail(AppError::msg(fmt::format("Transcription with {} is not available in this build.",
                                          provider_info_for(choice.kind).label)));
  };
}

}  // namespace bm::audio
