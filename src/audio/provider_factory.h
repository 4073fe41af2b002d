// The program's transcription providers by kind: where each back end is
// built when a job chooses it. A kind whose back end this build does not
// have yet fails the job with a sentence saying so.
#pragma once

#include "audio/provider_choice.h"

namespace bm::audio {

ProviderFactory program_provider_factory();

}  // namespace bm::audio
