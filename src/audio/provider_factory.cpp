// Providers of the program.
#include "audio/provider_factory.h"

#include <fmt/format.h>

#include "audio/provider_catalogue.h"

namespace bm::audio {

ProviderFactory program_provider_factory() {
  return [](const ProviderChoice& choice) -> Result<std::shared_ptr<TranscriptionProvider>> {
    // No back end is built yet; each arrives with its own transport.
    return fail(AppError::msg(fmt::format("Transcription with {} is not available in this build yet.",
                                          provider_info_for(choice.kind).label)));
  };
}

}  // namespace bm::audio
