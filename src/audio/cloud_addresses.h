// Where the cloud speech services answer: their public API addresses, as the
// program always uses them. Tests hand the providers addresses of loopback
// fakes instead; no setting of the program reaches these.
#pragma once

#include <string>

namespace bm::audio {

struct CloudAddresses {
  std::string openai = "https://api.openai.com";
  std::string groq = "https://api.groq.com";
  std::string deepgram = "https://api.deepgram.com";
};

}  // namespace bm::audio
