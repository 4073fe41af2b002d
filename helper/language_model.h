// The on-device language model as the helper sees it: whether it can answer
// now, and a streamed answer delivered as growing snapshots of the whole text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::helper {

struct ModelAvailability {
  bool available = false;
  std::string reason;  // empty when available
};

struct GenerationOptions {
  double temperature = 0.2;
  int64_t max_tokens = 900;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual ModelAvailability availability() const = 0;
  // Runs one session with `instructions` on `prompt`; every snapshot holds the
  // whole answer so far. A failure while answering is the returned error.
  virtual Status stream_response(std::string_view instructions, std::string_view prompt,
                                 const GenerationOptions& options,
                                 const std::function<void(std::string_view snapshot)>& on_snapshot) = 0;
};

using LanguageModelFactory = std::function<std::unique_ptr<LanguageModel>()>;

// The model this platform offers. Debian has no on-device language model, so it
// always reports itself unavailable with the reason "deviceNotEligible".
std::unique_ptr<LanguageModel> make_system_language_model();

}  // namespace bm::helper
