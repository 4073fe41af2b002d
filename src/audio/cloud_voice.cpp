// Cloud voice choice and the Deepgram request builder.
#include "audio/cloud_voice.h"

namespace bm::audio {

std::string cloud_voice_or_default(const std::optional<std::string>& setting) {
  return setting ? *setting : std::string(kDefaultCloudVoice);
}

net::Request deepgram_endpoint(std::string_view base, std::string_view path, std::string_view key) {
  net::Request request;
  request.method = "POST";
  request.url = std::string(base) + std::string(path);
  // Deepgram keeps audio for model training unless this is asked on every request.
  request.add_query("mip_opt_out", "true");
  request.add_header("Authorization", "Token " + std::string(key), true);
  return request;
}

}  // namespace bm::audio
