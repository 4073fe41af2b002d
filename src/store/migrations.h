// The compiled-in, ordered list of schema steps of the archive. Each entry's
// SQL is run as one batch inside its own transaction by migrate_archive.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace bm::store {

struct Migration {
  std::string_view name;
  std::string_view sql;
  int64_t version;
  // The step's objects belong to the index layer (derivable, may be dropped
  // and rebuilt); the runner applies every step alike.
  bool derivable;
};

// All migrations in version order, versions consecutive from 1.
std::span<const Migration> archive_migrations();

// The version of the last migration: the schema version of this build.
int64_t current_schema_version();

}  // namespace bm::store
