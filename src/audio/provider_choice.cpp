// The provider choice of a transcription job.
#include "audio/provider_choice.h"

#include <fmt/format.h>

#include "store/text_trim.h"

namespace bm::audio {

// Settles which provider a job uses, and for the user's own server also which address. The setting
// is the starting value, and the source's text replaces it only if it parses, so a misspelt text
// silently leaves the setting in force. Other kinds return early with endpoint and address empty;
// an own-server choice is returned only with both filled, which the provider factory relies on.
Result<ProviderChoice> choose_provider(const store::Source& source, const store::Settings& settings) {
  ProviderChoice choice;
  choice.kind = settings.transcribe_provider;
  if (source.config.is_object()) {
    auto it = source.config.find("transcribe_provider");
    if (it != source.config.end() && it->is_string())
      if (auto kind = store::parse_transcribe_provider_kind(it->get_ref<const std::string&>())) choice.kind = *kind;
  }
  if (choice.kind != TranscribeProviderKind::OwnServer) return choice;

  const store::ModelEndpoint* endpoint = nullptr;
  if (settings.transcribe_endpoint_id)
    for (const auto& e : settings.model_endpoints)
      if (e.id == *settings.transcribe_endpoint_id) {
        endpoint = &e;
        break;
      }
  // Also reached when the chosen id matches none of the saved servers, for example after that
  // server was removed.
  if (!endpoint)
    return fail(AppError::msg("No server is chosen for transcription. Pick one in Settings → Transcription."));
  BM_TRY(auto address, store::endpoints::classify(endpoint->base_url));
  // Only a check of this very address counts: the user may have fixed it since.
  if (endpoint->speech && !endpoint->speech->supported &&
      store::trim_unicode_space(endpoint->speech->base_url) == store::trim_unicode_space(endpoint->base_url))
    return fail(AppError::msg(fmt::format(
        "The last check found no speech support at {} — it serves chat only, which is normal for Ollama, LM "
        "Studio and MLX-LM. Choose a server that can transcribe in Settings → Transcription, or check the "
        "connection again.",
        address.authority)));
  choice.endpoint = *endpoint;
  choice.address = std::move(address);
  return choice;
}

}  // namespace bm::audio
