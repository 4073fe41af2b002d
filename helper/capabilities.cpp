// Capabilities: text recognition is always there (Tesseract and its English
// data ship with the helper); this platform has no Metal GPU, and the language
// model reports its own availability.
#include "helper/capabilities.h"

#include "helper/reply.h"

namespace bm::helper {

Json capabilities_line(const LanguageModel& model) {
  Json line = Json::object();
  line["type"] = "capabilities";
  line["vision"] = true;
  line["metal"] = false;
  line["gpuName"] = "";
  line["gpuRecommendedMaxWorkingSetBytes"] = uint64_t{0};
  line["gpuUnifiedMemory"] = false;
  ModelAvailability availability = model.availability();
  line["localModel"] = availability.available;
  line["localModelReason"] = availability.available ? std::string() : availability.reason;
  return line;
}

int run_capabilities(const Invocation& inv) {
  auto model = inv.platform->language_model();
  write_line(capabilities_line(*model));
  return 0;
}

}  // namespace bm::helper
