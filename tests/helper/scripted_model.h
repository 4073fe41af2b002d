// A language model that plays a script, for testing the answer protocol: the
// script is the JSON file named by BRINDLEMOOR_TEST_MODEL_SCRIPT.
#pragma once

#include <memory>

#include "helper/language_model.h"

namespace bm::helper {

// Script keys: "available" (default true), "reason", "snapshots" (list of
// texts), "error" (text: fail after the snapshots). When
// BRINDLEMOOR_TEST_MODEL_LOG names a file, the session's instructions, prompt
// and options are written there as JSON.
std::unique_ptr<LanguageModel> make_scripted_model();

}  // namespace bm::helper
