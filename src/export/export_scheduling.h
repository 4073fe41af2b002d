// The scheduler's view of export rules: the rules with their scope condition,
// the filing check and the queuing of a due rule, handed to the job queue's
// scheduler at start-up (it may not include this folder).
#pragma once

#include <memory>

#include "jobs/neighbours.h"

namespace bm::export_ {

std::shared_ptr<jobs::ExportScheduling> make_export_scheduling();

}  // namespace bm::export_
