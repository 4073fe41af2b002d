// Small answer shapes shared by command handlers of several subsystems.
#pragma once

#include <cstdint>

#include "core/app_error.h"
#include "core/json.h"

namespace bm {

// A 64-bit signed count as a JSON number, or the failure unchanged.
inline Result<Json> respond_i64(const Result<int64_t>& value) {
  if (!value) return fail(value.error());
  return Json(*value);
}

}  // namespace bm
