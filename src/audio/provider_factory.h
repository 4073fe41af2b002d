// The program's transcription providers by kind: where each back end is
// built when a job chooses it. On-device whisper in a build without
// whisper.cpp fails the job with a sentence saying so.
#pragma once

#include <memory>

#include "audio/cloud_addresses.h"
#include "audio/provider_choice.h"
#include "store/secrets.h"

namespace bm::audio {

// The cloud services at `addresses` (their public ones in the program), keys
// and server keys from `secrets`.
ProviderFactory program_provider_factory(std::shared_ptr<store::SecretStore> secrets, CloudAddresses addresses = {});

}  // namespace bm::audio
