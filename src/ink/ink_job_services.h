// What the ink job is given in the program: the helper program beside the
// executable and page conversion by tier (the recogniser, the cloud model
// when the note's source allows it, the document's own text).
#pragma once

#include <memory>

#include "ink/ink_job.h"
#include "store/secrets.h"

namespace bm::ink {

// Converts each request with convert_ink_page under a context built once per job.
MakeInkPageConverter tiered_page_converter(std::shared_ptr<store::SecretStore> secrets);

InkJobServices program_ink_job_services(std::shared_ptr<store::SecretStore> secrets);

}  // namespace bm::ink
