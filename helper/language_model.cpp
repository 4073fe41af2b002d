// The platform's language model: none exists on this system, so it is a model
// that is never available and refuses to answer.
#include "helper/language_model.h"

namespace bm::helper {
namespace {

constexpr std::string_view kUnavailableReason = "deviceNotEligible";

class UnavailableModel final : public LanguageModel {
 public:
  ModelAvailability availability() const override { return {false, std::string(kUnavailableReason)}; }
  Status stream_response(std::string_view, std::string_view, const GenerationOptions&,
                         const std::function<void(std::string_view)>&) override {
    return fail(AppError::msg(std::string(kUnavailableReason)));
  }
};

}  // namespace

std::unique_ptr<LanguageModel> make_system_language_model() { return std::make_unique<UnavailableModel>(); }

}  // namespace bm::helper
