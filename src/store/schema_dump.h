// A plain-text description of an archive's schema: every table's columns
// (declared type, nullability, default, key position, order), foreign keys,
// indexes with their columns and WHERE clauses, triggers and the CREATE text
// of virtual tables, but not the shadow tables virtual tables make for
// themselves. Tests compare it with a checked-in copy so any drift of the
// stored format is seen.
#pragma once

#include <string>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::store {

Result<std::string> describe_schema(Connection& conn);

}  // namespace bm::store
