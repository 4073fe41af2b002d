// The scripted language model used by the test build of the helper.
#include "tests/helper/scripted_model.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json.h"

namespace bm::helper {
namespace {

// Answers as a language model by replaying a JSON script. The script is read once, when a
// ScriptedModel is built, and both methods then work from that stored copy. Without the variable,
// or when the text is not a JSON object, the script is an empty object: the model is available,
// streams no snapshots and succeeds.
Json load_script() {
  const char* path = std::getenv("BRINDLEMOOR_TEST_MODEL_SCRIPT");
  if (!path) return Json::object();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json_strict(text.str());
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

class ScriptedModel final : public LanguageModel {
 public:
  ScriptedModel() : script_(load_script()) {}

  ModelAvailability availability() const override {
    if (script_.value("available", true)) return {true, ""};
    return {false, script_.value("reason", std::string("scripted reason"))};
  }

  Status stream_response(std::string_view instructions, std::string_view prompt, const GenerationOptions& options,
                         const std::function<void(std::string_view)>& on_snapshot) override {
    if (const char* log = std::getenv("BRINDLEMOOR_TEST_MODEL_LOG")) {
      Json seen = Json::object();
      seen["instructions"] = std::string(instructions);
      seen["prompt"] = std::string(prompt);
      seen["temperature"] = options.temperature;
      seen["maxTokens"] = options.max_tokens;
      // Opening the file truncates it, so the log holds the latest request only. The temporary
      // stream closes at the end of this statement, before the first snapshot goes out.
      std::ofstream(log) << json_text(seen);
    }
    for (const Json& snapshot : script_.value("snapshots", Json::array())) {
      on_snapshot(snapshot.get<std::string>());
    }
    if (script_.contains("error")) return fail(AppError::msg(script_["error"].get<std::string>()));
    return {};
  }

 private:
  Json script_;
};

}  // namespace

std::unique_ptr<LanguageModel> make_scripted_model() { return std::make_unique<ScriptedModel>(); }

}  // namespace bm::helper
